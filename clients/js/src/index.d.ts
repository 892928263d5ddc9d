export type Bytes = Uint8Array | number[] | string;

export interface ConnectOptions {
  /** A WebSocket constructor; defaults to globalThis.WebSocket. */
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

export type Notification = ProcessCompleted | ErrorNotification | Record<string, unknown>;

export class CorvaneError extends Error {
  code: 'RPC_ERROR' | 'CLOSED' | 'EXCHANGE_FAILED' | 'JOB_FAILED' | 'NO_JOB' | 'CONNECT_FAILED' |
    'NO_WEBSOCKET' | 'BAD_HEX' | 'BAD_BYTE';
}

export function connect(url: string, options?: ConnectOptions): Promise<Client>;
export function toHex(bytes: Uint8Array | number[]): string;
export function fromHex(text: string): Uint8Array;
export function statusWordName(response: Uint8Array | number[]): string;

export class Client {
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
  sendRawCmd(alias: string, command: Bytes): Promise<Uint8Array>;
  waitCardInsertion(alias: string, timeoutMs?: number): Promise<boolean>;
  waitCardRemoval(alias: string, timeoutMs?: number): Promise<boolean>;
  encodeFromQueue(templateId: string, queueItem?: unknown): Promise<{
    processId: string;
    outcome: Promise<ProcessCompleted>;
  }>;
}
