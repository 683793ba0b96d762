// Types of the client module for the qaplyxbe native-messaging host (qaplyxbe.js). The operations,
// their parameters and replies are described in docs/operations.md of the host's repository.

/** The host's name, as in its manifest: `com.qapdun.qaplyxbe`. */
export const HOST_NAME: string;
/** The longest request, in characters as the browser writes it, that the host reads (19,999). */
export const MAX_REQUEST_LENGTH: number;
/** The timeout of a call when none is given: 30,000 ms. */
export const DEFAULT_TIMEOUT_MS: number;

/** The host's error codes, as the module's table names them. */
export type ErrorCodeName =
    | "INVALID_ARGUMENT"
    | "OPERATION_FAILED"
    | "BADPWD"
    | "PWDPOLICY"
    | "LOAD"
    | "SAVE"
    | "ALIAS_NOT_FOUND"
    | "INVALID_P10_RESPONSE"
    | "MALFORMED_REQUEST"
    | "INVALID_PATH"
    | "UNSUPPORTED_OPERATION"
    | "REPLY_TOO_LARGE";

export interface ErrorCodeInfo {
    readonly code: number;
    readonly name: ErrorCodeName;
    /** What the code means, as docs/operations.md says. */
    readonly meaning: string;
}

/** Every code the host replies with, its name and its meaning. */
export const ERROR_CODES: readonly ErrorCodeInfo[];
/** The codes by name: `e.code === ErrorCode.BADPWD`. */
export const ErrorCode: { readonly [N in ErrorCodeName]: number };
/** The table's row of a code, or undefined for a code it does not hold. */
export function errorCodeInfo(code: number | undefined): ErrorCodeInfo | undefined;

/**
 * What went wrong:
 * - `host`: the host answered with an error: `code`, `codeName`, `errorMessage`, `detail`.
 * - `invalid`: refused before anything was sent: a bad argument or option, a text with a
 *   character that is not ASCII (or DEL), a request longer than MAX_REQUEST_LENGTH, an unknown
 *   operation, or half of the createRequest/insertCredential pair sent alone.
 * - `timeout`: no reply within the call's timeout. On a Session this also ends the session.
 * - `aborted`: the call's or the session's AbortSignal fired; `cause` is the signal's reason.
 * - `busy`: a request on a Session while its requestCredential runs.
 * - `issue`: the issue step of requestCredential threw; `cause` is what it threw.
 * - `disconnected`: the Session was closed, or it ended after another call's timeout (`cause`).
 * - `notFound`: the browser found no manifest that allows this extension (Firefox says so also
 *   when the manifest exists but does not list the add-on).
 * - `forbidden`: the manifest does not list this extension (Chromium-family browsers).
 * - `exited`: the host ended without replying (Firefox says so also for output that is not a
 *   message).
 * - `communication`: Chromium could not read the host's output: the host ended while it started,
 *   wrote something that is not a frame, or sent a reply over 1 MiB. Chromium names no cause.
 * - `tooLarge`: Firefox: the reply was over the browser's 1 MiB limit.
 * - `protocol`: the reply was not what the host sends (not a JSON object).
 * - `browser`: any other failure the browser reported; see `browserMessage`.
 */
export type QaplyxbeErrorKind =
    | "host"
    | "invalid"
    | "timeout"
    | "aborted"
    | "busy"
    | "issue"
    | "disconnected"
    | "notFound"
    | "forbidden"
    | "exited"
    | "communication"
    | "tooLarge"
    | "protocol"
    | "browser";

export interface QaplyxbeErrorDetails {
    operation?: string;
    /** The host's code (a number, also for the start-up failure, which sends it as a string). */
    code?: number;
    /** The host's errorDetail. */
    detail?: string;
    errorMessage?: string;
    browserMessage?: string;
    cause?: unknown;
}

export class QaplyxbeError extends Error {
    constructor(kind: QaplyxbeErrorKind, message: string, details?: QaplyxbeErrorDetails);
    readonly name: "QaplyxbeError";
    readonly kind: QaplyxbeErrorKind;
    /** The operation that failed (or `requestCredential`, `openSession`, `session`). */
    readonly operation?: string;
    /** Kind `host`: the host's code, always a number. */
    readonly code?: number;
    /** Kind `host`: the code's name in ERROR_CODES, when the table holds it. */
    readonly codeName?: ErrorCodeName;
    /** Kind `host`: the host's errorDetail (what was wrong, in plain words), when it sent one. */
    readonly detail?: string;
    /** Kind `host`: the host's errorMessage as sent (may be empty). */
    readonly errorMessage?: string;
    /** The browser's own text, for the browser's failures. */
    readonly browserMessage?: string;
    /** @deprecated the same as `code`. */
    readonly errorCode?: number;
}

export type OperationName =
    | "init"
    | "load"
    | "destroy"
    | "getCredentialCount"
    | "checkPassword"
    | "createRequest"
    | "insertCredential"
    | "getCredentials"
    | "signData"
    | "chooseFile";

/** The runtime to talk through: `browser.runtime` (promises) or `chrome.runtime` (callbacks). */
export interface NativeRuntime {
    sendNativeMessage(...args: any[]): any;
    connectNative(application: string): any;
    lastError?: { message?: string } | null;
}

/** What every call takes. */
export interface CallOptions {
    /** Milliseconds to wait for the reply; 0 or Infinity for none. Default: the session's, else DEFAULT_TIMEOUT_MS. */
    timeout?: number;
    /** Aborts the call (kind `aborted`). A request already sent still runs in the host. */
    signal?: AbortSignal;
}

export interface Options extends CallOptions {
    /** Default: `browser.runtime` where it exists, else `chrome.runtime`. */
    runtime?: NativeRuntime;
    /** Default: HOST_NAME. */
    hostName?: string;
}

/** Options of a Session: `timeout` is the default of its calls, `signal` closes it. */
export type SessionOptions = Options;

export interface KeystoreParams {
    /** Absolute path with `/` separators; absent: the default keystore. */
    keystoreFilePath?: string;
}

export interface InitParams {
    /** A name for the caller, kept in the host's log. */
    client?: string;
    /** Returned unchanged as `echo`. */
    echo?: string;
}

export interface InitResult {
    version: string;
    versionLYX: string;
    versionBASE: string;
    defaultKeystoreDir: string;
    log_path: string;
    init_msg: string;
    build_info: string;
    echo: string;
    /** The content of config.json, or "" when there is none or it is not valid JSON. */
    config: Record<string, unknown> | "";
    readonly alreadyStarted: false;
}

/** A later "init" or "load" of the same host process: it replies `{}`. */
export interface AlreadyStarted {
    readonly alreadyStarted: true;
}

export type FilterKey =
    | "credentialType"
    | "name1"
    | "name2"
    | "cuv"
    | "legalName"
    | "sha1FingerPrint"
    | "alias"
    | "personID"
    | "valid";

/** Pairs, or an object of the same keys; a credential is listed when it matches every pair. */
export type CredentialFilter =
    | ReadonlyArray<readonly [FilterKey, string]>
    | Partial<Record<FilterKey, string>>;

export interface GetCredentialsParams extends KeystoreParams {
    filter?: CredentialFilter;
    /**
     * One page only, from this place in the filtered list (>= 0). Without `offset` and `limit`
     * the module fetches every page and returns the whole list.
     */
    offset?: number;
    /** One page only, of at most this many credentials (>= 1). */
    limit?: number;
}

export interface CredentialSummary {
    credentialType: "U" | "D";
    name1: string;
    name2: string;
    cuv: string;
    legalName: string;
    /** User credentials only. */
    personId?: string;
    serial: string;
    /** UTC, `YYYY-MM-DDThh:mm:ss`. */
    creationDate: string;
    /** 40 uppercase hexadecimal digits. */
    sha1FingerPrint: string;
    alias: string;
}

export interface CredentialList {
    credentials: CredentialSummary[];
    /** How many credentials match the filter, when the host pages its listings. */
    total?: number;
}

export interface CountResult {
    /** The wire's count, a decimal text. */
    count: string;
    /** The count as a number. */
    readonly number: number;
}

export interface PathResult {
    result: string;
    /** The suggested keystore path. */
    readonly path: string;
}

export interface SignResult {
    result: string;
    /** The Base64 CMS signature, after the S/MIME headers unless they were left out. */
    readonly signature: string;
}

export type EmptyResult = Record<string, never>;

export interface CheckPasswordParams extends KeystoreParams {
    password: string;
}

export interface SignDataParams extends KeystoreParams {
    data: string;
    alias: string;
    password: string;
    /** true leaves the S/MIME headers out. Default: false. */
    doNotInsertHeaders?: boolean;
}

export interface RequestCredentialParams extends KeystoreParams {
    /** The device name, at most 60 characters. */
    name1: string;
    /** The business registration number, at most 20 characters. */
    cuv: string;
    /** The keystore password (for an empty keystore, the new one). */
    password: string;
    /**
     * Also export the credential as PKCS#12 (protected by `password`, with RC2-40 and a SHA-1 MAC:
     * open it with `openssl pkcs12 -legacy`) and its chain as PKCS#7. Default: false.
     */
    exportFiles?: boolean;
}

/** The host's "createRequest" reply, handed to the issue step. */
export interface CreatedRequest {
    requestId: string;
    /** The PKCS#10 request, Base64 DER, for the issuing service. */
    p10base64: string;
    /** The request file written beside the keystore. */
    Crypto_Request: string;
    /** The same as `Crypto_Request`. */
    readonly requestFile: string;
}

/** What the issue step returns: the issuing service's answer. */
export interface IssuedCredential {
    /** The certificate chain, a certificates-only PKCS#7, Base64 DER. */
    p7cbase64: string;
    legalName: string;
    /** The issued certificate's SHA-1 fingerprint, 40 hexadecimal digits. */
    sha1FingerPrint: string;
    /** A password-protected private key from the service, replacing the host's. */
    p8?: string;
    /** The salt belonging to `p8`. */
    salt?: string;
}

export interface InsertedCredential {
    Crypto_Alias: string;
    /** With `exportFiles`: the PKCS#12 file. */
    Crypto_P12?: string;
    /** With `exportFiles`: the PKCS#7 chain file. */
    Crypto_P7?: string;
    /** The new credential's alias. */
    readonly alias: string;
    /** The PKCS#12 export, when it was written. */
    readonly p12Path: string | undefined;
    /** The PKCS#7 chain export, when it was written. */
    readonly p7Path: string | undefined;
}

/** What each operation resolves to, by name. */
export interface OperationResults {
    init: InitResult;
    load: InitResult;
    destroy: EmptyResult;
    chooseFile: PathResult;
    getCredentialCount: CountResult;
    getCredentials: CredentialList;
    checkPassword: EmptyResult;
    signData: SignResult;
}

export type OneRequestOperation = keyof OperationResults;

/** One request through sendNativeMessage: a host process of its own. */
export function init(params?: InitParams, options?: Options): Promise<InitResult>;
export function chooseFile(options?: Options): Promise<PathResult>;
export function getCredentialCount(params?: KeystoreParams, options?: Options): Promise<CountResult>;
/** Every matching credential (page by page where the host pages), or the one page asked for. */
export function getCredentials(params?: GetCredentialsParams, options?: Options): Promise<CredentialList>;
export function checkPassword(params: CheckPasswordParams, options?: Options): Promise<EmptyResult>;
export function signData(params: SignDataParams, options?: Options): Promise<SignResult>;
/** Any operation but the two halves of the pair, with its parameters exactly as the host takes them. */
export function sendRequest<Op extends OneRequestOperation>(
    operation: Op,
    params?: Record<string, unknown>,
    options?: Options,
): Promise<OperationResults[Op]>;

/**
 * One connectNative port: one host process for all requests, answered in order. Requests are
 * posted one at a time; a timeout ends the session, as does the host ending or the port closing.
 */
export class Session {
    constructor(options?: SessionOptions);
    /** Resolves (never rejects) with the error that ended the session, once it has ended. */
    readonly closed: Promise<QaplyxbeError>;
    init(params?: InitParams, options?: CallOptions): Promise<InitResult | AlreadyStarted>;
    load(params?: InitParams, options?: CallOptions): Promise<InitResult | AlreadyStarted>;
    /** Stops the host's libraries: every later request of this session fails; close it. */
    destroy(options?: CallOptions): Promise<EmptyResult>;
    chooseFile(options?: CallOptions): Promise<PathResult>;
    getCredentialCount(params?: KeystoreParams, options?: CallOptions): Promise<CountResult>;
    getCredentials(params?: GetCredentialsParams, options?: CallOptions): Promise<CredentialList>;
    checkPassword(params: CheckPasswordParams, options?: CallOptions): Promise<EmptyResult>;
    signData(params: SignDataParams, options?: CallOptions): Promise<SignResult>;
    request<Op extends OneRequestOperation>(
        operation: Op,
        params?: Record<string, unknown>,
        options?: CallOptions,
    ): Promise<Op extends "init" | "load" ? InitResult | AlreadyStarted : OperationResults[Op]>;
    /**
     * A new device credential: "createRequest", then `issue` (which submits the request to the
     * issuing service and returns its answer; it gets the call's signal), then "insertCredential",
     * with nothing else on this port between them. The timeout applies to each of the two
     * requests. If any step fails, start again: the pair cannot be resumed.
     */
    requestCredential(
        params: RequestCredentialParams,
        issue: (created: CreatedRequest, context: { signal?: AbortSignal }) => Promise<IssuedCredential>,
        options?: CallOptions,
    ): Promise<InsertedCredential>;
    /** Closes the port; the host process ends. */
    close(): void;
}

export function openSession(options?: SessionOptions): Session;
