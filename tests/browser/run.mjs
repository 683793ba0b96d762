// Runs the browser test's cases against one host program and prints one line per case, the
// measured timings and a closing "N passed, N failed" line; exits non-zero when a case failed.
//
//   node run.mjs --host <path of qaplyxbe> [--case <name>]... [--keep]
//
// --keep leaves the temporary folder (home, browser profile, installed host, host log) in place.
import { allCases, closeSessions, measurements, sessionFor } from "./cases.mjs";

function parseArgs(argv) {
    const args = { host: null, cases: [], keep: false };
    for (let i = 0; i < argv.length; i++) {
        if (argv[i] === "--host") args.host = argv[++i];
        else if (argv[i] === "--case") args.cases.push(argv[++i]);
        else if (argv[i] === "--keep") args.keep = true;
        else throw new Error(`unknown argument ${argv[i]}`);
    }
    if (!args.host) throw new Error("usage: node run.mjs --host <path of qaplyxbe> [--case <name>]... [--keep]");
    return args;
}

const args = parseArgs(process.argv.slice(2));
const unknown = args.cases.filter((name) => !allCases.some((c) => c.name === name));
if (unknown.length) throw new Error(`unknown case ${unknown.join(", ")}`);
const chosen = args.cases.length ? allCases.filter((c) => args.cases.includes(c.name)) : allCases;

let passed = 0;
let failed = 0;
for (const testCase of chosen) {
    const start = performance.now();
    try {
        await testCase(args.host);
        passed++;
        console.log(`ok ${testCase.name} (${Math.round(performance.now() - start)} ms)`);
    } catch (e) {
        failed++;
        console.log(`not ok ${testCase.name}: ${e.stack || e}`);
        const session = await sessionFor(args.host).catch(() => null);
        if (session) console.log(`host log, last lines:\n${session.hostLogTail()}`);
        if (session && args.keep) console.log(`kept ${session.root}`);
    }
}
await closeSessions({ keep: args.keep });
console.log(`launch to first reply: ${measurements.launchToFirstReplyMs ?? "-"} ms; ` +
            `host gone after disconnect: ${measurements.exitAfterDisconnectMs ?? "-"} ms`);
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;
