// Writes the CommonJS twin of the module (qaplyxbe.cjs, with its types qaplyxbe.d.cts) and copies
// the project's LICENSE beside them; `npm pack` runs it before it packs. The module has no imports
// and declares each export with `export const|function|async function|class NAME`, so dropping
// the keyword and listing the names in module.exports is the whole translation.
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "qaplyxbe.js"), "utf8");
if (/^\s*(import|export\s*[{*]|export\s+default)\b/m.test(source)) {
    throw new Error("qaplyxbe.js has an import or an export form make-cjs.mjs does not translate");
}
const names = [];
const body = source.replace(/^export ((?:async )?function|const|class) ([A-Za-z_$][\w$]*)/gm, (_, kind, name) => {
    names.push(name);
    return `${kind} ${name}`;
});
writeFileSync(join(here, "qaplyxbe.cjs"),
              `"use strict";\n${body}\nmodule.exports = { ${names.join(", ")} };\n`);
copyFileSync(join(here, "qaplyxbe.d.ts"), join(here, "qaplyxbe.d.cts"));
copyFileSync(join(here, "..", "..", "LICENSE"), join(here, "LICENSE"));
