// The test extension's background: carries out the driver's commands with the client module
// (copied beside this file when the test builds the extension), so every message reaches the host
// exactly as an extension author's calls would send it. Answers are plain objects: {value} or
// {error} with the QaplyxbeError's fields, so the driver can assert on kinds, codes and texts.
import * as qaplyxbe from "./qaplyxbe.js";

const runtime = globalThis.browser?.runtime ?? chrome.runtime;
const sessions = new Map();
let nextSession = 1;

function errorFields(e) {
    const { name, message, kind, operation, code, codeName, errorMessage, detail, browserMessage } = e ?? {};
    return { name, message: message ?? String(e), kind, operation, code, codeName, errorMessage, detail, browserMessage };
}

function sessionOf(id) {
    const session = sessions.get(id);
    if (!session) throw new Error(`no session ${id}`);
    return session;
}

// The pair's middle step: the issuing service is the test's own server.
function issuerAt(url) {
    return async (created) => {
        const response = await fetch(url, { method: "POST", body: created.p10base64 });
        if (!response.ok) throw new Error(`issuing service: ${response.status} ${await response.text()}`);
        return response.json();
    };
}

// Sends a message without the client module, for the one case that shows what the host does with
// a mistake the module does not let an extension make.
function sendUnchecked(message) {
    if (globalThis.browser?.runtime) {
        return runtime.sendNativeMessage(qaplyxbe.HOST_NAME, message).then(
            (reply) => ({ reply }), (e) => ({ browserError: e.message }));
    }
    return new Promise((resolve) => {
        runtime.sendNativeMessage(qaplyxbe.HOST_NAME, message, (reply) => {
            const failure = runtime.lastError;
            resolve(failure ? { browserError: failure.message } : { reply });
        });
    });
}

const ONE_SHOT = {
    init: qaplyxbe.init,
    chooseFile: () => qaplyxbe.chooseFile(),
    getCredentialCount: qaplyxbe.getCredentialCount,
    getCredentials: qaplyxbe.getCredentials,
    checkPassword: qaplyxbe.checkPassword,
    signData: qaplyxbe.signData,
};

async function run(command) {
    switch (command.cmd) {
        case "send":
            return (ONE_SHOT[command.name] ?? ((p) => qaplyxbe.sendRequest(command.name, p)))(command.params);
        case "unchecked":
            return sendUnchecked(command.message);
        case "open": {
            const id = nextSession++;
            sessions.set(id, qaplyxbe.openSession());
            return id;
        }
        case "session":
            return sessionOf(command.id).request(command.name, command.params, command.options);
        case "requestCredential":
            return sessionOf(command.id).requestCredential(command.params, issuerAt(command.issuer));
        case "close":
            sessionOf(command.id).close();
            sessions.delete(command.id);
            return true;
        default:
            throw new Error(`unknown command ${command.cmd}`);
    }
}

runtime.onMessage.addListener((command, _sender, sendResponse) => {
    run(command).then((value) => sendResponse({ value }), (e) => sendResponse({ error: errorFields(e) }));
    return true;
});
