// Checks backend replies against the page's command contract
// (ui/contract/commands.json) with Ajv, a JSON Schema validator of its own,
// so the C++ tests do not grade their replies with our own reader.
// Usage: node check-contract.mjs commands.json cases.json
//   cases.json: [{"command": "...", "failed": false, "value": <reply>}, ...]
//   A station_command case may name its station command ("name"): an ok
//   reply's result is then also checked against the contract's
//   stationResults entry for that name, when there is one.
//   A failed case's value is checked as the command's failure: a CommandError
//   object ("commandError"), the station's error object ("stationError") or a
//   plain string ("text").
// Prints one JSON report {"checked": N, "errors": [...]} and exits 1 when
// any case does not validate.
import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const [contractPath, casesPath] = process.argv.slice(2);
const contract = JSON.parse(readFileSync(contractPath, "utf8"));
const cases = JSON.parse(readFileSync(casesPath, "utf8"));
const ajv = new Ajv2020({ strict: false, allErrors: true });
const commandError = ajv.compile(contract.commandError);
const stationError = ajv.compile(contract.stationError);

const errors = [];
const stationResults = Object.fromEntries(
  Object.entries(contract.stationResults ?? {}).map(([name, schema]) => [name, ajv.compile(schema)]),
);

cases.forEach(({ command, name, failed, value }, index) => {
  const entry = contract.commands[command];
  const where = `case ${index} (${command}${name ? ` ${name}` : ""}${failed ? ", failure" : ""})`;
  if (!entry) return errors.push(`${where}: not in the contract`);
  if (failed) {
    if (entry.failure === "text") {
      if (typeof value !== "string") errors.push(`${where}: a text failure must be a string`);
    } else if (entry.failure === "commandError") {
      if (!commandError(value)) errors.push(`${where}: ${ajv.errorsText(commandError.errors)}`);
    } else if (entry.failure === "stationError") {
      if (!stationError(value)) errors.push(`${where}: ${ajv.errorsText(stationError.errors)}`);
    } else {
      errors.push(`${where}: the command fails as ${entry.failure}`);
    }
    return;
  }
  if (typeof entry.reply !== "object") return errors.push(`${where}: the reply is ${entry.reply}, not JSON`);
  const validate = ajv.compile(entry.reply);
  if (!validate(value)) return errors.push(`${where}: ${ajv.errorsText(validate.errors)}`);
  const result = stationResults[name];
  if (result && value.ok === true && !result(value.result)) {
    errors.push(`${where}: result ${ajv.errorsText(result.errors)}`);
  }
});

console.log(JSON.stringify({ checked: cases.length, errors }));
process.exit(errors.length === 0 ? 0 : 1);
