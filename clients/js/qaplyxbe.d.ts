// Types of the client module for the qaplyxbe native-messaging host (qaplyxbe.js). The operations,
// their parameters and replies are described in docs/operations.md of the host's repository.

/** The host's name, as in its manifest: `com.qapdun.qaplyxbe`. */
export const HOST_NAME: string;
/** The longest request, in characters as the browser writes it, that the host reads (19,999). */
export const MAX_REQUEST_LENGTH: number;

/**
 * What went wrong:
 * - `host`: the host answered with an error; `errorCode` and `errorMessage` are its own.
 * - `invalid`: refused before anything was sent: a text with a character that is not ASCII (or
 *   DEL), a request longer than MAX_REQUEST_LENGTH, an unknown operation, or half of the
 *   createRequest/insertCredential pair sent alone.
 * - `busy`: a request on a Session while its requestCredential runs.
 * - `disconnected`: the Session was closed.
 * - `notFound`: the browser found no manifest that allows this extension (Firefox says so also
 *   when the manifest exists but does not list the add-on).
 * - `forbidden`: the manifest does not list this extension (Chromium-family browsers).
 * - `exited`: the host ended without replying.
 * - `tooLarge`: the reply was over the browser's 1 MiB limit.
 * - `browser`: any other failure the browser reported; see `browserMessage`.
 */
export type QaplyxbeErrorKind =
    | "host"
    | "invalid"
    | "busy"
    | "disconnected"
    | "notFound"
    | "forbidden"
    | "exited"
    | "tooLarge"
    | "browser";

export class QaplyxbeError extends Error {
    readonly name: "QaplyxbeError";
    readonly kind: QaplyxbeErrorKind;
    /** The operation that failed. */
    readonly operation?: OperationName;
    /** Kind `host`: the host's code as sent, a number, or a string for start-up failures. */
    readonly errorCode?: number | string;
    /** Kind `host`: the host's message as sent (may be empty). */
    readonly errorMessage?: string;
    /** The browser's own text, for the browser's failures. */
    readonly browserMessage?: string;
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

export interface Options {
    /** Default: `browser.runtime` where it exists, else `chrome.runtime`. */
    runtime?: NativeRuntime;
    /** Default: HOST_NAME. */
    hostName?: string;
}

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

export interface CheckPasswordParams extends KeystoreParams {
    password: string;
}

export interface SignDataParams extends KeystoreParams {
    data: string;
    alias: string;
    password: string;
    /** Any non-empty value (even "false") leaves the S/MIME headers out. */
    doNotInsertHeaders?: string;
}

export interface RequestCredentialParams extends KeystoreParams {
    /** The device name, at most 60 characters. */
    name1: string;
    /** The business registration number, at most 20 characters. */
    cuv: string;
    /** The keystore password (for an empty keystore, the new one). */
    password: string;
    /** Also export the credential as PKCS#12 (protected by `password`) and its chain as PKCS#7. */
    exportFiles?: boolean;
}

/** The host's "createRequest" reply, handed to the issue step. */
export interface CreatedRequest {
    requestId: string;
    /** The PKCS#10 request, Base64 DER, for the issuing service. */
    p10base64: string;
    /** The request file written beside the keystore. */
    Crypto_Request: string;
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
}

/** One request through sendNativeMessage: a host process of its own. */
export function init(params?: InitParams, options?: Options): Promise<InitResult>;
export function chooseFile(options?: Options): Promise<{ result: string }>;
export function getCredentialCount(params?: KeystoreParams, options?: Options): Promise<{ count: string }>;
export function getCredentials(
    params?: GetCredentialsParams,
    options?: Options,
): Promise<{ credentials: CredentialSummary[] }>;
export function checkPassword(params: CheckPasswordParams, options?: Options): Promise<{}>;
export function signData(params: SignDataParams, options?: Options): Promise<{ result: string }>;
/** Any operation but the two halves of the pair, with its parameters as the host takes them. */
export function sendRequest(
    operation: Exclude<OperationName, "createRequest" | "insertCredential">,
    params?: Record<string, unknown>,
    options?: Options,
): Promise<Record<string, unknown>>;

/** One connectNative port: one host process for all requests, answered in order. */
export class Session {
    constructor(options?: Options);
    init(params?: InitParams): Promise<InitResult | {}>;
    load(params?: InitParams): Promise<InitResult | {}>;
    /** Stops the host's libraries: every later request of this session fails; close it. */
    destroy(): Promise<{}>;
    chooseFile(): Promise<{ result: string }>;
    getCredentialCount(params?: KeystoreParams): Promise<{ count: string }>;
    getCredentials(params?: GetCredentialsParams): Promise<{ credentials: CredentialSummary[] }>;
    checkPassword(params: CheckPasswordParams): Promise<{}>;
    signData(params: SignDataParams): Promise<{ result: string }>;
    request(
        operation: Exclude<OperationName, "createRequest" | "insertCredential">,
        params?: Record<string, unknown>,
    ): Promise<Record<string, unknown>>;
    /**
     * A new device credential: "createRequest", then `issue` (which submits the request to the
     * issuing service and returns its answer), then "insertCredential", with nothing else on this
     * port between them. If any step fails, start again: the pair cannot be resumed.
     */
    requestCredential(
        params: RequestCredentialParams,
        issue: (created: CreatedRequest) => Promise<IssuedCredential>,
    ): Promise<InsertedCredential>;
    /** Closes the port; the host process ends. */
    close(): void;
}

export function openSession(options?: Options): Session;

/** The QaplyxbeError for a browser's failure text (used by the module; exported for tests). */
export function browserFailure(browserMessage: unknown, operation?: string): QaplyxbeError;
/** The reply as a result, or the QaplyxbeError of kind `host` it carries. */
export function resultOf<T>(reply: T, operation?: string): T;
/** The request as it will be sent; throws QaplyxbeError `invalid` where the host would refuse it. */
export function checkedRequest(
    operation: OperationName,
    params: Record<string, unknown>,
): { operation: { name: OperationName; id: string }; params: Record<string, unknown> };
