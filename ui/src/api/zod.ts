// zod compiles schemas with `new Function` unless told not to; the page's
// content-security policy forbids that, so every schema module imports zod
// from here, which switches the compiler off before any schema exists.
import { z } from "zod";

z.config({ jitless: true });

export { z };
