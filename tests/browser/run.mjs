// Runs the browser test's cases in one browser against one host program and prints one line per
// case, the measured timings and a closing "N passed, N failed" line; exits non-zero when a case
// failed.
//
//   node run.mjs --browser chromium|firefox --host <path of qaplyxbe> [--case <name>]... [--keep]
//
// --keep leaves the temporary folder (home, browser profile, installed host, host log) in place.
import { allCases, measurements } from "./cases.mjs";
import { BrowserSession, browsers } from "./session.mjs";

const usage = `usage: node run.mjs --browser ${Object.keys(browsers).join("|")} --host <path of qaplyxbe> ` +
              "[--case <name>]... [--keep]";

function parseArgs(argv) {
    const args = { browser: null, host: null, cases: [], keep: false };
    for (let i = 0; i < argv.length; i++) {
        if (argv[i] === "--browser") args.browser = argv[++i];
        else if (argv[i] === "--host") args.host = argv[++i];
        else if (argv[i] === "--case") args.cases.push(argv[++i]);
        else if (argv[i] === "--keep") args.keep = true;
        else throw new Error(`unknown argument ${argv[i]}\n${usage}`);
    }
    if (!args.host || !args.browser) throw new Error(usage);
    return args;
}

const args = parseArgs(process.argv.slice(2));
const unknown = args.cases.filter((name) => !allCases.some((c) => c.name === name));
if (unknown.length) throw new Error(`unknown case ${unknown.join(", ")}`);
const chosen = args.cases.length ? allCases.filter((c) => args.cases.includes(c.name)) : allCases;

let passed = 0;
let failed = 0;
const launchStart = performance.now();
const session = new BrowserSession(args.browser, args.host);
let launched = null;
try {
    launched = await session.launch();
    console.log(`launched ${args.browser} with the extension in ${Math.round(performance.now() - launchStart)} ms`);
} catch (e) {
    failed = chosen.length;
    console.log(`not ok launch ${args.browser}: ${e.stack || e}`);
}
for (const testCase of launched ? chosen : []) {
    const start = performance.now();
    try {
        await testCase(session);
        passed++;
        console.log(`ok ${testCase.name} (${Math.round(performance.now() - start)} ms)`);
    } catch (e) {
        failed++;
        console.log(`not ok ${testCase.name}: ${e.stack || e}`);
        console.log(`host log, last lines:\n${session.hostLogTail()}`);
    }
}
const firstReplyMs = session.firstReplyMs;
await session.close({ keep: args.keep });
if (args.keep) console.log(`kept ${session.root}`);
console.log(`${args.browser}: launch to first reply: ${firstReplyMs ?? "-"} ms; ` +
            `host gone after disconnect: ${measurements.exitAfterDisconnectMs ?? "-"} ms`);
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;
