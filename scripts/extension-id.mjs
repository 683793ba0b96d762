#!/usr/bin/env node
// Prints the id a Chromium-family browser gives an extension whose manifest has a "key": the first
// 32 hexadecimal digits of the SHA-256 of the key's DER bytes, each digit 0-f written as a letter
// a-p. That id is what CHROME_IDS lists, and it stays the same wherever the extension is loaded.
//
//   node scripts/extension-id.mjs path/to/manifest.json
//   node scripts/extension-id.mjs --key <Base64 public key>
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export function extensionIdOfKey(key) {
    const der = Buffer.from(key, "base64");
    if (!der.length || der.toString("base64") !== key.replace(/\s+/g, "")) throw new Error("the key is not Base64");
    const hex = createHash("sha256").update(der).digest("hex").slice(0, 32);
    return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

function keyFromArguments([first, second, ...rest]) {
    if (first === "--key" && second && !rest.length) return second;
    if (first && first !== "--key" && second === undefined) {
        const manifest = JSON.parse(readFileSync(first, "utf8"));
        if (typeof manifest.key !== "string") throw new Error(`${first} has no "key"`);
        return manifest.key;
    }
    throw new Error("usage: extension-id.mjs <manifest.json> | --key <Base64 public key>");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
    try {
        console.log(extensionIdOfKey(keyFromArguments(process.argv.slice(2))));
    } catch (e) {
        console.error(`extension-id: ${e.message}`);
        process.exitCode = 2;
    }
}
