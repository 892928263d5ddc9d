/** The browser's smart-card API (navigator.smartCard) on top of the Corvane service. */

/**
 * Where findService looks: 127.0.0.1, ports 5200 to 5299, in turn, up to the
 * first where nothing accepts connections.
 */
export interface FindOptions {
  host?: string;
  from?: number;
  to?: number;
  /** For each port's /health; 500 ms by default (a page's first while its browser asks the user: none). */
  timeoutMs?: number;
  signal?: AbortSignal;
}

export type SmartCardResponseCode =
  | 'no-service' | 'no-smartcard' | 'not-ready' | 'not-transacted' | 'proto-mismatch' | 'reader-unavailable'
  | 'removed-card' | 'reset-card' | 'server-too-busy' | 'sharing-violation' | 'system-cancelled' | 'unknown-reader'
  | 'unpowered-card' | 'unresponsive-card' | 'unsupported-card' | 'unsupported-feature';

/** Bytes in: an ArrayBuffer or a view of one (a BufferSource), exactly its bytes. */
export type SmartCardBytes = ArrayBuffer | ArrayBufferView;

export declare const RESPONSE_CODES: readonly SmartCardResponseCode[];

export interface SmartCardErrorOptions {
  responseCode: SmartCardResponseCode;
}

/** A PC/SC failure with a response code; its name is "SmartCardError". */
export declare class SmartCardError extends DOMException {
  constructor(message: string | undefined, options: SmartCardErrorOptions);
  readonly responseCode: SmartCardResponseCode;
}

export type SmartCardAccessMode = 'shared' | 'exclusive' | 'direct';
export type SmartCardProtocol = 'raw' | 't0' | 't1';
export type SmartCardDisposition = 'leave' | 'reset' | 'unpower' | 'eject';
export type SmartCardConnectionState =
  | 'absent' | 'present' | 'swallowed' | 'powered' | 'negotiable' | 't0' | 't1' | 'raw';

/** PC/SC's SCARD_STATE_* bits a page knows, one for one; each false when left out. */
export interface SmartCardReaderStateFlagsIn {
  unaware?: boolean;
  ignore?: boolean;
  unavailable?: boolean;
  empty?: boolean;
  present?: boolean;
  exclusive?: boolean;
  inuse?: boolean;
  mute?: boolean;
  unpowered?: boolean;
}

export interface SmartCardReaderStateFlagsOut {
  ignore: boolean;
  changed: boolean;
  unavailable: boolean;
  unknown: boolean;
  empty: boolean;
  present: boolean;
  exclusive: boolean;
  inuse: boolean;
  mute: boolean;
  unpowered: boolean;
}

export interface SmartCardReaderStateIn {
  /** A reader's name, or "\\\\?PnP?\\Notification" for readers coming and going. */
  readerName: string;
  /** Flags as the page knows them; an eventState passed back is read the same way. */
  currentState: SmartCardReaderStateFlagsIn;
  /** The reader's event count as the page knows it (0 to 65535). */
  currentCount?: number;
}

export interface SmartCardReaderStateOut {
  readerName: string;
  eventState: SmartCardReaderStateFlagsOut;
  /** The high 16 bits of PC/SC's state word. */
  eventCount: number;
  answerToReset?: ArrayBuffer;
}

export interface SmartCardGetStatusChangeOptions {
  /** Milliseconds; no limit when left out. A wait that reaches it rejects with an "UnknownError" DOMException. */
  timeout?: number;
  /** Aborting it ends the wait (SCardCancel); the call then rejects with the signal's reason. */
  signal?: AbortSignal;
}

export interface SmartCardConnectOptions {
  /** Left out or empty: no protocol is asked for (as a direct connection needs). */
  preferredProtocols?: SmartCardProtocol[];
}

export interface SmartCardConnectResult {
  connection: SmartCardConnection;
  /** Absent when no protocol was negotiated. */
  activeProtocol?: SmartCardProtocol;
}

export interface SmartCardTransmitOptions {
  /**
   * The protocol whose control information goes with the command; the active one by default. A
   * connection with none active (a direct one) needs it: without it, transmit rejects with an
   * "InvalidStateError" DOMException and sends nothing.
   */
  protocol?: SmartCardProtocol;
}

export interface SmartCardConnectionStatus {
  readerName: string;
  state: SmartCardConnectionState;
  answerToReset?: ArrayBuffer;
}

export interface SmartCardTransactionOptions {
  /**
   * Aborting it while the transaction waits for the card sends SCardCancel; the call rejects with
   * its reason only when PC/SC answers that it was cancelled. pcsc-lite does not end that wait: the
   * transaction begins once the card is free, and the callback runs all the same.
   */
  signal?: AbortSignal;
}

/**
 * What the transaction callback resolves to: how the transaction ends, "reset" when nothing (pcsc-lite
 * then answers reset-card to the later calls of every connection to the card, this one's too: return
 * "leave" to go on with it).
 */
export type SmartCardTransactionCallback = () => Promise<SmartCardDisposition | undefined | null | void>;

export declare class SmartCardResourceManager {
  private constructor();
  /**
   * Rejects with a SmartCardError "no-service" when the service cannot be
   * reached, and with a NotAllowedError DOMException when the browser kept
   * the page from it or the user denied the page's site.
   */
  establishContext(): Promise<SmartCardContext>;
}

export declare class SmartCardContext {
  private constructor();
  /** The readers' names; [] when there are none. */
  listReaders(): Promise<string[]>;
  getStatusChange(readerStates: Iterable<SmartCardReaderStateIn>,
    options?: SmartCardGetStatusChangeOptions): Promise<SmartCardReaderStateOut[]>;
  connect(readerName: string, accessMode: SmartCardAccessMode,
    options?: SmartCardConnectOptions): Promise<SmartCardConnectResult>;
}

/**
 * While another connection of the same context holds a transaction on its reader, each call rejects
 * at once with an "InvalidStateError" DOMException, and nothing is sent.
 */
export declare class SmartCardConnection {
  private constructor();
  disconnect(disposition?: SmartCardDisposition): Promise<void>;
  transmit(sendBuffer: SmartCardBytes, options?: SmartCardTransmitOptions): Promise<ArrayBuffer>;
  startTransaction(transaction: SmartCardTransactionCallback, options?: SmartCardTransactionOptions): Promise<void>;
  status(): Promise<SmartCardConnectionStatus>;
  control(controlCode: number, data: SmartCardBytes): Promise<ArrayBuffer>;
  getAttribute(tag: number): Promise<ArrayBuffer>;
  setAttribute(tag: number, value: SmartCardBytes): Promise<void>;
}

export interface SmartCardOptions {
  /**
   * The service's WebSocket address ("ws://localhost:5200/ws"), or a function
   * that gives it, asked at each opening; without one, findService() looks on
   * 127.0.0.1, ports 5200 to 5299.
   */
  url?: string | (() => string | undefined | Promise<string | undefined>);
  /** A WebSocket constructor in the place of the platform's (or the ws package's). */
  WebSocket?: unknown;
  /** Sent as "Authorization: Bearer <token>" where the WebSocket allows headers (Node). */
  token?: string | (() => string | undefined | Promise<string | undefined>);
  /** Where findService looks when there is no url. */
  find?: FindOptions;
}

/** A resource manager: each of its contexts has a WebSocket of its own to the service. */
export declare function createSmartCard(options?: SmartCardOptions): SmartCardResourceManager;

/**
 * Closes a resource manager's WebSockets: its contexts and connections reject
 * every call with InvalidStateError from then on; the next establishContext
 * opens another.
 */
export declare function closeSmartCard(manager: SmartCardResourceManager): void;
