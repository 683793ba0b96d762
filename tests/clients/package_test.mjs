// The client module as a package: `npm pack` of a copy of clients/js, installed into a scratch
// project, then loaded as an extension author would: imported as an ES module, required from
// CommonJS, bundled by esbuild for the browser (and the bundle run), and a sample extension
// compiled against its types with `tsc --strict` as ESM, as CommonJS and for a bundler. esbuild and
// typescript are the versions pinned in tests/clients (scripts/setup.sh clients).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sourceRoot = resolve(here, "../..");
const tools = createRequire(join(here, "package.json"));
const PACKAGE = "@qapdun/qaplyxbe-client";
// The public API, exactly: nothing the module uses inside may leak out.
const PUBLIC = ["DEFAULT_TIMEOUT_MS", "ERROR_CODES", "ErrorCode", "HOST_NAME", "MAX_REQUEST_LENGTH", "QaplyxbeError",
                "Session", "checkPassword", "chooseFile", "errorCodeInfo", "getCredentialCount", "getCredentials",
                "init", "openSession", "sendRequest", "signData"];

// What each entry point runs: a Session and a single request over a scripted runtime (the one given,
// or chrome.runtime), printed as JSON for the test to compare.
const USE = `
    const runtime = {
        lastError: undefined,
        sendNativeMessage: (name, request, callback) => setTimeout(() => callback({ errorCode: "-1", errorMessage: "Failed" })),
        connectNative: () => {
            const listeners = [];
            return { onMessage: { addListener: (f) => listeners.push(f) }, onDisconnect: { addListener() {} },
                     postMessage: () => setTimeout(() => listeners.forEach((f) => f({ count: "4" }))), disconnect() {} };
        },
    };
    globalThis.chrome = { runtime };
    const count = (await q.openSession().getCredentialCount()).number;
    const failure = await q.init().catch((e) => e);
    console.log(JSON.stringify({ exports: Object.keys(q).sort(), count, failure: [failure instanceof q.QaplyxbeError, failure.kind, failure.code] }));
`;
const EXPECTED = { exports: [...PUBLIC].sort(), count: 4, failure: [true, "host", -1] };

let root;
let app;

function run(command, args, options = {}) {
    return execFileSync(command, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options });
}

before(() => {
    root = mkdtempSync(join(tmpdir(), "qapclient-"));
    // A copy, so that packing writes nothing into the source tree another run may be reading.
    const copy = join(root, "src");
    cpSync(join(sourceRoot, "clients", "js"), join(copy, "clients", "js"), { recursive: true });
    cpSync(join(sourceRoot, "LICENSE"), join(copy, "LICENSE"));
    run("npm", ["pack", "--silent", "--pack-destination", root], { cwd: join(copy, "clients", "js") });
    const [tarball] = readdirSync(root).filter((f) => f.endsWith(".tgz"));
    assert.ok(tarball, "npm pack made no tarball");
    app = join(root, "app");
    mkdirSync(app);
    writeFileSync(join(app, "package.json"), JSON.stringify({ name: "scratch", private: true, type: "module" }));
    run("npm", ["install", "--offline", "--no-audit", "--no-fund", join(root, tarball)], { cwd: app });
});

after(() => rmSync(root, { recursive: true, force: true }));

test("the package holds the module, both forms of its types, its licence and changelog, and no test helper", () => {
    const installed = join(app, "node_modules", ...PACKAGE.split("/"));
    assert.deepEqual(readdirSync(installed).sort(),
                     ["CHANGELOG.md", "LICENSE", "README.md", "package.json", "qaplyxbe.cjs", "qaplyxbe.d.cts",
                      "qaplyxbe.d.ts", "qaplyxbe.js"]);
    assert.equal(readFileSync(join(installed, "LICENSE"), "utf8"), readFileSync(join(sourceRoot, "LICENSE"), "utf8"));
    const manifest = JSON.parse(readFileSync(join(installed, "package.json"), "utf8"));
    assert.equal(manifest.license, "MIT");
    assert.match(manifest.version, /^\d+\.\d+\.\d+$/);
    assert.notEqual(manifest.version, "3.1.2", "the package has the host's version");
    assert.ok(manifest.repository?.url, "no repository");
    assert.equal(manifest.private, undefined);
});

test("the installed package works when imported, required and bundled", async () => {
    const entries = {
        "esm.mjs": `import * as q from "${PACKAGE}";\n${USE}`,
        "cjs.cjs": `(async () => {\nconst q = require("${PACKAGE}");\n${USE}\n})();`,
        "bundle-entry.mjs": `import * as q from "${PACKAGE}";\n${USE}`,
    };
    for (const [file, text] of Object.entries(entries)) writeFileSync(join(app, file), text);
    await tools("esbuild").build({
        entryPoints: [join(app, "bundle-entry.mjs")], bundle: true, platform: "browser", format: "esm",
        outfile: join(app, "bundle.mjs"), absWorkingDir: app, logLevel: "silent",
    });
    const bundle = readFileSync(join(app, "bundle.mjs"), "utf8");
    assert.ok(!bundle.includes(`from "${PACKAGE}"`), "the bundle still imports the package");
    for (const file of ["esm.mjs", "cjs.cjs", "bundle.mjs"]) {
        assert.deepEqual(JSON.parse(run(process.execPath, [join(app, file)], { cwd: app })), EXPECTED, file);
    }
    // Files the package does not export stay out of reach.
    writeFileSync(join(app, "deep.mjs"), `import "${PACKAGE}/qaplyxbe.js";`);
    await assert.rejects(import(pathToFileURL(join(app, "deep.mjs")).href), { code: "ERR_PACKAGE_PATH_NOT_EXPORTED" });
});

test("a sample extension compiles against the types with tsc --strict as ESM, CommonJS and for a bundler", () => {
    const sample = readFileSync(join(here, "sample", "background.ts"), "utf8");
    writeFileSync(join(app, "background.ts"), sample);
    writeFileSync(join(app, "background.cts"), sample);
    const tsc = tools.resolve("typescript/bin/tsc");
    const common = ["--strict", "--noEmit", "--target", "es2022", "--lib", "es2022,dom"];
    const configs = [
        ["ESM", "background.ts", ["--module", "nodenext"]],
        ["CommonJS", "background.cts", ["--module", "nodenext"]],
        ["bundler", "background.ts", ["--module", "esnext", "--moduleResolution", "bundler"]],
    ];
    for (const [what, file, options] of configs) {
        try {
            run(process.execPath, [tsc, ...common, ...options, file], { cwd: app });
        } catch (e) {
            assert.fail(`${what}: ${e.stdout}${e.stderr}`);
        }
    }
});
