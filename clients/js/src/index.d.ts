export * from './smartcard.js';
// Declared with the smart-card API, which looks for the service the same way.
import type { FindOptions } from './smartcard.js';

/**
 * Bytes for an APDU or control data: a Uint8Array, an ArrayBuffer or an array
 * of byte values. A text is refused with a TypeError: the service would read
 * it as base64 first and as hex only when it is not valid base64, so write
 * hex("00A4 0400") or base64("AKQEAA==") to say which it is.
 */
export type Bytes = Uint8Array | ArrayBuffer | number[];

export interface ReconnectOptions {
  /** Before the first attempt; 250 ms by default. Each further one waits twice as long. */
  initialDelayMs?: number;
  /** The longest wait between attempts; 5000 ms by default. */
  maxDelayMs?: number;
  /** Attempts before the client gives up (reconnectfailed); no limit by default. */
  maxAttempts?: number;
}

export interface ConnectOptions {
  /**
   * A WebSocket constructor. Defaults to globalThis.WebSocket (browsers, Node 22
   * and later), else the `ws` package, imported when it is installed.
   */
  WebSocket?: unknown;
  /** Sent as "Authorization: Bearer <token>" where the WebSocket allows headers. */
  token?: string;
  /** Node: the Origin to send, as a page of that origin would. */
  origin?: string;
  /** Node: more headers for the upgrade. */
  headers?: Record<string, string>;
  /** Called with every frame in and out. */
  onFrame?: (direction: 'in' | 'out', text: string) => void;
  /**
   * Opens a connection the client did not close itself again, with back-off,
   * attaches again what was attached and turns reader watching on again.
   */
  reconnect?: boolean | ReconnectOptions;
  /** Where to look for the service when connect() is given no address. */
  find?: FindOptions;
}

export interface ProcessCompleted {
  processId: string;
  state: 'Success';
  templateId: string;
  type: 'ProcessCompleted';
}

export interface ErrorNotification {
  message: string;
  processId: string;
  type: 'Error';
}

/** A reader of the workstation, as ListReaders tells it. */
export interface ReaderInfo {
  name: string;
  cardPresent: boolean;
  /** The card's ATR; empty without a card. */
  atr: Uint8Array;
}

/** The state of an attached reader and its card, as GetCardStatus tells it. */
export interface CardStatus {
  reader: string;
  cardPresent: boolean;
  /** Whether this connection has the card open. */
  connected: boolean;
  protocol: 'T=0' | 'T=1' | 'RAW' | '';
  atr: Uint8Array;
}

export type ReaderEventType = 'CardInserted' | 'CardRemoved' | 'ReaderAdded' | 'ReaderRemoved';

/** A reader notification, delivered while watching. */
export interface ReaderEvent {
  type: ReaderEventType;
  reader: string;
  /** The new card's ATR for CardInserted; empty otherwise. */
  atr: Uint8Array;
}

/** The last failure of a connection; every field "" when there was none. */
export interface LastError {
  /** The PC/SC code, e.g. "0x8010000C", or "" for a failure of the service's own. */
  code: string;
  message: string;
  /** The method that failed, e.g. "AttachReader". */
  method: string;
}

export interface WaitOptions {
  /** Time limit in ms; absent or 0 waits without a limit. */
  timeoutMs?: number;
  /**
   * Aborting it rejects the wait at once with the signal's reason (an
   * AbortError DOMException by default) and ends the wait in the service
   * (CancelWait). A signal already aborted sends nothing.
   */
  signal?: AbortSignal;
}

/** What the service's /info answers. */
export interface ServiceInfo {
  clientCount: number;
  ephemeral: boolean;
  hasAuth: boolean;
  mode: 'mock' | 'pc/sc';
  readerIndex: number;
  status: string;
}

export type Notification = ProcessCompleted | ErrorNotification | {
  type: ReaderEventType;
  reader: string;
  /** base64, as sent */
  atr: string;
} | Record<string, unknown>;

export type CorvaneErrorCode = 'RPC_ERROR' | 'CLOSED' | 'EXCHANGE_FAILED' | 'CONTROL_FAILED' |
  'ATTRIBUTE_FAILED' | 'WATCH_FAILED' | 'JOB_FAILED' | 'NO_JOB' | 'CONNECT_FAILED' | 'NO_WEBSOCKET' |
  'BAD_HEX' | 'BAD_BASE64' | 'BAD_BYTE' | 'INFO_FAILED' | 'NOT_FOUND' | 'NOT_ALLOWED';

export class CorvaneError extends Error {
  /**
   * NOT_ALLOWED (its name is then "NotAllowedError"): the browser kept the
   * page from the service (its permission for the programs of this device,
   * or a frame its page did not allow), or the user denied the page's site.
   */
  code: CorvaneErrorCode;
  /** For a call that answered "" or false: what GetLastError said right after. */
  reason?: LastError;
  /**
   * CONNECT_FAILED: the HTTP status of the refused upgrade (401, 403, 421,
   * 429...), 0 when nothing accepts connections at the address; undefined
   * where the status is not known (a page is not told it).
   */
  status?: number;
}

/** A close: the WebSocket's code and reason, and whether the client will try to come back. */
export interface CloseEvent extends Event {
  readonly code: number;
  readonly reason: string;
  readonly reconnecting: boolean;
}

/** An attempt to come back is about to be made. */
export interface ReconnectingEvent extends Event {
  /** From 1. */
  readonly attempt: number;
  readonly delayMs: number;
  /** Why the connection ended, or why the last attempt failed. */
  readonly error: CorvaneError;
}

/** The connection is back; what the old one held was asked for again. */
export interface ReconnectEvent extends Event {
  readonly attempt: number;
  readonly url: string;
  readonly attached: { alias: string; reader: string; ok: boolean; cardWasOpen: boolean }[];
  /** Reader watching is on again (it was on, for a callback still registered). */
  readonly watching: boolean;
}

/** The last attempt failed: the client is closed for good. */
export interface ReconnectFailedEvent extends Event {
  readonly attempts: number;
  readonly error: CorvaneError;
}

export interface ClientEventMap {
  close: CloseEvent;
  reconnecting: ReconnectingEvent;
  reconnect: ReconnectEvent;
  reconnectfailed: ReconnectFailedEvent;
}

/** PC/SC attribute ids for getAttribute. */
export const Attribute: {
  readonly VENDOR_NAME: 0x10100;
  readonly VENDOR_IFD_TYPE: 0x10101;
  readonly VENDOR_IFD_VERSION: 0x10102;
  readonly VENDOR_IFD_SERIAL_NO: 0x10103;
  readonly ATR_STRING: 0x90303;
};

/**
 * Opens a connection; rejects with CONNECT_FAILED (and its status) when it
 * cannot, NOT_ALLOWED when the browser or the user did not let the page in.
 * Without an address, findService(options.find) looks for one (in a page the
 * service has not admitted yet, the WebSocket that asks the user).
 */
export function connect(url?: string, options?: ConnectOptions): Promise<Client>;
export function connect(options: ConnectOptions): Promise<Client>;
/**
 * The address ("ws://127.0.0.1:5200/ws") of the first port whose /health
 * answers as the service does, or, in a page of a site the service has not
 * admitted yet, whose WebSocket opens once the user allows the site.
 */
export function findService(options?: FindOptions): Promise<string>;
export const DEFAULT_PORTS: { readonly from: 5200; readonly to: 5299 };
/** The service's /info (fetch; a page on another origin cannot read it). */
export function serviceInfo(url: string, options?: { signal?: AbortSignal }): Promise<ServiceInfo>;
/** "http://host:port" for "ws://host:port/ws". */
export function httpBase(url: string): string;
/** "61 00" for the bytes 61 00. */
export function toHex(bytes: Uint8Array | number[]): string;
/** Bytes from hex, two digits a byte; blanks and colons may stand between digits. Throws BAD_HEX. */
export function hex(text: string): Uint8Array;
/** Bytes from standard base64 with its padding; line breaks are skipped. Throws BAD_BASE64. */
export function base64(text: string): Uint8Array;
/** hex() under its older name. */
export function fromHex(text: string): Uint8Array;
export function statusWordName(response: Uint8Array | number[]): string;

export class ClientEvent extends Event {}

export class Client extends EventTarget {
  /** The WebSocket in use (the browser's, Node's or the `ws` package's): a new one after each reconnection. */
  readonly ws: {
    readonly readyState: number;
    send(data: string): void;
    close(code?: number): void;
    addEventListener(type: string, listener: (event: any) => void): void;
    removeEventListener(type: string, listener: (event: any) => void): void;
  };
  /** True while the connection is open (false while it is down and reconnecting). */
  readonly open: boolean;
  /** The service's address, as found or given. */
  readonly url: string;

  call(method: string, args?: unknown[]): Promise<unknown>;
  addListener(fn: (notification: Notification) => void): () => void;
  /** Closes the connection for good: no reconnection follows. */
  close(code?: number): void;

  addEventListener<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  /** addEventListener, returning a function that removes the listener. */
  on<K extends keyof ClientEventMap>(type: K, listener: (event: ClientEventMap[K]) => void): () => void;

  connectToReader(alias: string): Promise<boolean>;
  disconnectFromReader(alias: string): Promise<void>;
  getDeviceName(alias: string): Promise<string>;
  getDeviceType(alias: string): Promise<string>;
  setCardType(alias: string, cardType: string): Promise<void>;
  getCardType(alias: string): Promise<string>;
  createCardContext(alias: string): Promise<string>;
  destroyCardContext(alias: string, context?: string): Promise<void>;
  connectToCard(alias: string): Promise<boolean>;
  isConnectedToCard(alias: string): Promise<boolean>;
  disconnectFromCard(alias: string): Promise<void>;
  reconnectToCard(alias: string): Promise<boolean>;
  getChipIdentifier(): Promise<string>;

  listReaders(): Promise<ReaderInfo[]>;
  attachReader(alias: string, readerName: string): Promise<boolean>;
  getCardStatus(alias: string): Promise<CardStatus | null>;
  beginTransaction(alias: string): Promise<boolean>;
  endTransaction(alias: string): Promise<boolean>;
  lastError(): Promise<LastError>;
  cancelWait(): Promise<boolean>;
  /** Mock mode only (false with real readers). */
  simulateCard(readerName: string, present?: boolean): Promise<boolean>;
  /** Card scripts (-mock-cards), and plain -mock with the card "mock": false elsewhere, or for a name the script does not have. */
  insertCard(readerName: string, cardName: string): Promise<boolean>;
  /** Card scripts and mock mode: the reader and its card as the script starts them; false elsewhere. */
  restoreCard(readerName: string): Promise<boolean>;
  /**
   * Resolves to a function that stops this callback (and watching, after the
   * last one). With reconnect, watching is turned on again after each reconnection.
   */
  watchReaders(callback: (event: ReaderEvent) => void): Promise<() => Promise<void>>;

  /**
   * Rejects with CorvaneError EXCHANGE_FAILED (and its reason) when the
   * service answers "", and with a TypeError for a text.
   */
  sendRawCmd(alias: string, command: Bytes): Promise<Uint8Array>;
  control(alias: string, controlCode: number, data?: Bytes | null): Promise<Uint8Array>;
  getAttribute(alias: string, attributeId: number): Promise<Uint8Array>;

  waitCardInsertion(alias: string, timeoutMs?: number, options?: { signal?: AbortSignal }): Promise<boolean>;
  waitCardInsertion(alias: string, options: WaitOptions): Promise<boolean>;
  waitCardRemoval(alias: string, timeoutMs?: number, options?: { signal?: AbortSignal }): Promise<boolean>;
  waitCardRemoval(alias: string, options: WaitOptions): Promise<boolean>;

  encodeFromQueue(templateId: string, queueItem?: unknown): Promise<{
    processId: string;
    outcome: Promise<ProcessCompleted>;
  }>;
}
