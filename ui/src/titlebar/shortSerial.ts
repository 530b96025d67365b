/** A camera serial as the menu shows it: "KVZ" and its next 8 characters; other serials whole. */
export function shortSerial(serial: string): string {
  return serial.startsWith("KVZ") ? serial.slice(0, 11) : serial;
}
