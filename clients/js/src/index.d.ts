/** Command bytes: a Uint8Array, an array of byte values or a hex text ("00 A4 04 00"). */
export type Bytes = Uint8Array | number[] | string;

export interface ConnectOptions {
  /**
   * A WebSocket constructor. Defaults to globalThis.WebSocket (browsers, Node 22
   * and later), else the `ws` package, imported when it is installed.
   */
  WebSocket?: unknown;
  /** Sent as "Authorization: Bearer <token>" where the WebSocket allows headers. */
  token?: string;
  /** Called with every frame in and out. */
  onFrame?: (direction: 'in' | 'out', text: string) => void;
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
  'BAD_HEX' | 'BAD_BYTE' | 'INFO_FAILED';

export class CorvaneError extends Error {
  code: CorvaneErrorCode;
  /** For a call that answered "" or false: what GetLastError said right after. */
  reason?: LastError;
}

/** PC/SC attribute ids for getAttribute. */
export const Attribute: {
  readonly VENDOR_NAME: 0x10100;
  readonly VENDOR_IFD_TYPE: 0x10101;
  readonly VENDOR_IFD_VERSION: 0x10102;
  readonly VENDOR_IFD_SERIAL_NO: 0x10103;
  readonly ATR_STRING: 0x90303;
};

export function connect(url: string, options?: ConnectOptions): Promise<Client>;
/** The service's /info (fetch; a page on another origin cannot read it). */
export function serviceInfo(url: string, options?: { signal?: AbortSignal }): Promise<ServiceInfo>;
/** "http://host:port" for "ws://host:port/ws". */
export function httpBase(url: string): string;
export function toHex(bytes: Uint8Array | number[]): string;
export function fromHex(text: string): Uint8Array;
export function statusWordName(response: Uint8Array | number[]): string;

export class Client {
  /** The underlying WebSocket (the browser's, Node's or the `ws` package's). */
  readonly ws: {
    readonly readyState: number;
    send(data: string): void;
    close(code?: number): void;
    addEventListener(type: string, listener: (event: any) => void): void;
    removeEventListener(type: string, listener: (event: any) => void): void;
  };
  /** True until the connection has closed. */
  readonly open: boolean;

  call(method: string, args?: unknown[]): Promise<unknown>;
  addListener(fn: (notification: Notification) => void): () => void;
  close(code?: number): void;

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
  /** Resolves to a function that stops this callback (and watching, after the last one). */
  watchReaders(callback: (event: ReaderEvent) => void): Promise<() => Promise<void>>;

  /** Rejects with CorvaneError EXCHANGE_FAILED (and its reason) when the service answers "". */
  sendRawCmd(alias: string, command: Bytes): Promise<Uint8Array>;
  control(alias: string, controlCode: number, data?: Bytes): Promise<Uint8Array>;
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
