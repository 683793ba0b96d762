// A sample extension background written against the installed package's types, compiled with
// `tsc --strict` as an ES module, as CommonJS (the same text as a .cts file) and for a bundler.
// Every `@ts-expect-error` line must fail to compile: a type that let it through would be too loose.
import {
    ErrorCode,
    ERROR_CODES,
    QaplyxbeError,
    getCredentialCount,
    getCredentials,
    openSession,
    sendRequest,
    signData,
    type CreatedRequest,
    type IssuedCredential,
} from "@qapdun/qaplyxbe-client";

declare const chrome: {
    runtime: { onMessage: { addListener(f: (message: { action: string }, sender: unknown, reply: (answer: unknown) => void) => boolean): void } };
};

async function issue(created: CreatedRequest, { signal }: { signal?: AbortSignal }): Promise<IssuedCredential> {
    const response = await fetch("https://issuer.qapdun.example/issue", { method: "POST", body: created.p10base64, signal });
    return (await response.json()) as IssuedCredential;
}

async function enrol(password: string): Promise<{ alias: string; p12: string | undefined; signature: string }> {
    const session = openSession({ timeout: 10000 });
    try {
        const started = await session.init({ client: "sample" });
        if (!started.alreadyStarted) console.log(started.version.toUpperCase());
        // @ts-expect-error a second init may answer nothing: version is not there until narrowed
        console.log(started.version);
        const inserted = await session.requestCredential({ name1: "till", cuv: "1", password, exportFiles: true }, issue);
        const signed = await session.signData({ alias: inserted.alias, password, data: "hi", doNotInsertHeaders: true },
                                              { signal: AbortSignal.timeout(5000) });
        return { alias: inserted.alias, p12: inserted.p12Path, signature: signed.signature };
    } finally {
        session.close();
    }
}

async function handle(action: string): Promise<unknown> {
    if (action === "count") {
        const count: number = (await getCredentialCount({}, { timeout: 2000 })).number;
        return count;
    }
    if (action === "list") {
        const { credentials, total } = await getCredentials({ filter: { credentialType: "D", valid: "Y" } });
        return { aliases: credentials.map((c) => c.alias), total: total ?? credentials.length };
    }
    if (action === "path") return (await sendRequest("chooseFile")).path;
    // @ts-expect-error doNotInsertHeaders is a boolean, not a text
    await signData({ alias: "a", password: "p", data: "d", doNotInsertHeaders: "1" });
    // @ts-expect-error the pair goes only through requestCredential
    await sendRequest("insertCredential", {});
    return enrol("Sample-Pass-1");
}

chrome.runtime.onMessage.addListener((message, _sender, reply) => {
    handle(message.action).then(
        (value) => reply({ value }),
        (e: unknown) => {
            if (!(e instanceof QaplyxbeError)) throw e;
            const wrongPassword = e.kind === "host" && e.code === ErrorCode.BADPWD;
            const meaning = ERROR_CODES.find((row) => row.code === e.code)?.meaning;
            reply({ kind: e.kind, code: e.code, name: e.codeName, detail: e.detail, wrongPassword, meaning, cause: e.cause });
        });
    return true;
});

export const made = new QaplyxbeError("timeout", "made by the sample", { operation: "init", cause: new Error("slow") });
