// Typed uses of every export of the package, as a program writes them: it is
// compiled (never run) against the declarations with the strictest checks,
// once for a window and once for a worker. A line after @ts-expect-error must
// not compile: what the declarations rule out.
import {
  Attribute, Client, ClientEvent, CorvaneError, DEFAULT_PORTS, base64, connect, findService, fromHex, hex, httpBase,
  serviceInfo, statusWordName, toHex,
  RESPONSE_CODES, SmartCardConnection, SmartCardContext, SmartCardError, SmartCardResourceManager, closeSmartCard,
  createSmartCard,
} from '@corvane/client';
import type {
  Bytes, CardStatus, ClientEventMap, CloseEvent, ConnectOptions, CorvaneErrorCode, ErrorNotification, FindOptions,
  LastError, Notification, ProcessCompleted, ReaderEvent, ReaderEventType, ReaderInfo, ReconnectEvent,
  ReconnectFailedEvent, ReconnectingEvent, ReconnectOptions, ServiceInfo, WaitOptions,
  SmartCardAccessMode, SmartCardBytes, SmartCardConnectOptions, SmartCardConnectResult, SmartCardConnectionState,
  SmartCardConnectionStatus, SmartCardDisposition, SmartCardErrorOptions, SmartCardGetStatusChangeOptions,
  SmartCardOptions, SmartCardProtocol, SmartCardReaderStateFlagsIn, SmartCardReaderStateFlagsOut,
  SmartCardReaderStateIn, SmartCardReaderStateOut, SmartCardResponseCode, SmartCardTransactionCallback,
  SmartCardTransactionOptions, SmartCardTransmitOptions,
} from '@corvane/client';
import * as standard from '@corvane/client/smartcard';
import { installed, smartCard } from '@corvane/client/polyfill';

// Exactly the same type, neither wider nor narrower.
type Same<A, B> = (<T>() => T extends A ? 1 : 2) extends (<T>() => T extends B ? 1 : 2) ? true : false;
const same = <A, B>(proof: Same<A, B>): Same<A, B> => proof;

export async function bytes(): Promise<void> {
  const select: Uint8Array = hex('00A4 0400');
  const again: Uint8Array = fromHex('00:A4:04:00');
  const b: Uint8Array = base64('AKQEAA==');
  const text: string = toHex(select) + toHex([0x90, 0x00]);
  const name: string = statusWordName([0x90, 0x00]) + statusWordName(b);
  const forms: Bytes[] = [select, select.buffer as ArrayBuffer, [0, 0xa4, 4, 0], again];
  // @ts-expect-error a text is not bytes: hex() or base64() says how it is written
  const notBytes: Bytes = '00A40400';
  // @ts-expect-error hex() reads a text
  hex(select);
  void [text, name, forms, notBytes];
}

export async function discovery(signal: AbortSignal): Promise<void> {
  const find: FindOptions = { host: '127.0.0.1', from: DEFAULT_PORTS.from, to: DEFAULT_PORTS.to, timeoutMs: 500, signal };
  const url: string = await findService(find);
  await findService();
  const base: string = httpBase(url);
  const info: ServiceInfo = await serviceInfo(url, { signal });
  const mode: 'mock' | 'pc/sc' = info.mode;
  const counts: number[] = [info.clientCount, info.readerIndex];
  const flags: boolean[] = [info.ephemeral, info.hasAuth];
  const status: string = info.status;
  // @ts-expect-error the ports are the service's
  const ports: { from: 5201 } = DEFAULT_PORTS;
  void [base, mode, counts, flags, status, ports];
}

export async function aliases(signal: AbortSignal): Promise<void> {
  const reconnect: ReconnectOptions = { initialDelayMs: 250, maxDelayMs: 5000, maxAttempts: 3 };
  const options: ConnectOptions = {
    WebSocket: undefined, token: 's3cret', origin: 'https://example.org', headers: { 'X-A': 'b' },
    onFrame: (direction: 'in' | 'out', text: string) => void [direction, text], reconnect, find: { from: 5200 },
  };
  const c: Client = await connect('ws://127.0.0.1:5200/ws', options);
  const found: Client = await connect(options);
  const plain: Client = await connect();
  await connect({ reconnect: true });
  const url: string = c.url;
  const open: boolean = c.open;
  const state: number = c.ws.readyState;
  c.ws.send('{}');
  const result: unknown = await c.call('GetDeviceName', ['r']);
  await c.call('ListReaders');
  const stopListening: () => void = c.addListener((n: Notification) => void n);

  const onClose = (e: CloseEvent): void => void [e.code, e.reason, e.reconnecting];
  const onReconnecting = (e: ReconnectingEvent): void => void [e.attempt, e.delayMs, e.error.code];
  const onReconnect = (e: ReconnectEvent): void => {
    const back: { alias: string; reader: string; ok: boolean; cardWasOpen: boolean }[] = e.attached;
    void [e.attempt, e.url, e.watching, back];
  };
  const onFailed = (e: ReconnectFailedEvent): void => void [e.attempts, e.error.message];
  c.addEventListener('close', onClose);
  c.addEventListener('reconnecting', onReconnecting, { once: true });
  c.addEventListener('something', (e: Event) => void e);
  const offs: (() => void)[] = [c.on('reconnect', onReconnect), c.on('reconnectfailed', onFailed)];
  const map: ClientEventMap['close'] = null as unknown as CloseEvent;
  const event: Event = new ClientEvent('close');
  // @ts-expect-error a close event has no attempt
  c.on('close', (e) => e.attempt);

  const connected: boolean[] = [
    await c.connectToReader('r'), await c.connectToCard('r'), await c.isConnectedToCard('r'),
    await c.reconnectToCard('r'), await c.attachReader('a', 'Reader 0'), await c.beginTransaction('r'),
    await c.endTransaction('r'), await c.cancelWait(), await c.simulateCard('Reader 0'),
    await c.simulateCard('Reader 0', false), await c.insertCard('Reader 0', 'card'), await c.restoreCard('Reader 0'),
  ];
  const texts: string[] = [
    await c.getDeviceName('r'), await c.getDeviceType('r'), await c.getCardType('r'), await c.createCardContext('r'),
    await c.getChipIdentifier(),
  ];
  const nothing: void[] = [
    await c.setCardType('r', 'MIFARE'), await c.destroyCardContext('r'), await c.destroyCardContext('r', 'ctx'),
    await c.disconnectFromCard('r'), await c.disconnectFromReader('r'),
  ];
  const readers: ReaderInfo[] = await c.listReaders();
  const reader: [string, boolean, Uint8Array] = [readers[0].name, readers[0].cardPresent, readers[0].atr];
  const card: CardStatus | null = await c.getCardStatus('r');
  if (card) {
    const protocol: 'T=0' | 'T=1' | 'RAW' | '' = card.protocol;
    void [card.reader, card.cardPresent, card.connected, card.atr, protocol];
  }
  const last: LastError = await c.lastError();
  void [last.code, last.message, last.method];

  const answers: Uint8Array[] = [
    await c.sendRawCmd('r', hex('00A40400')), await c.sendRawCmd('r', [0, 0xa4, 4, 0]),
    await c.control('r', 0x42000d48), await c.control('r', 0x42000d48, null), await c.control('r', 1, [1]),
    await c.getAttribute('r', Attribute.VENDOR_NAME), await c.getAttribute('r', Attribute.ATR_STRING),
  ];
  const attributes: number[] = [Attribute.VENDOR_IFD_TYPE, Attribute.VENDOR_IFD_VERSION, Attribute.VENDOR_IFD_SERIAL_NO];
  // @ts-expect-error a text is refused
  await c.sendRawCmd('r', '00A40400');

  const wait: WaitOptions = { timeoutMs: 1000, signal };
  const waited: boolean[] = [
    await c.waitCardInsertion('r'), await c.waitCardInsertion('r', 1000), await c.waitCardInsertion('r', wait),
    await c.waitCardInsertion('r', 0, { signal }), await c.waitCardRemoval('r'), await c.waitCardRemoval('r', wait),
    await c.waitCardRemoval('r', 500, { signal }),
  ];

  const kinds: ReaderEventType[] = ['CardInserted', 'CardRemoved', 'ReaderAdded', 'ReaderRemoved'];
  const stop: () => Promise<void> = await c.watchReaders((e: ReaderEvent) => void [e.type, e.reader, e.atr]);
  await stop();

  const job: { processId: string; outcome: Promise<ProcessCompleted> } = await c.encodeFromQueue('template');
  await c.encodeFromQueue('template', { item: 1 });
  const done: ProcessCompleted = await job.outcome;
  const doneFields: ['Success', 'ProcessCompleted', string, string] = [done.state, done.type, done.processId,
    done.templateId];
  const failed: ErrorNotification = { message: 'no', processId: job.processId, type: 'Error' };

  try {
    await c.connectToReader('r');
  } catch (e) {
    if (e instanceof CorvaneError) {
      const code: CorvaneErrorCode = e.code;
      const status: number | undefined = e.status;
      const reason: LastError | undefined = e.reason;
      const asError: Error = e;
      void [code, status, reason, asError];
    }
  }
  // @ts-expect-error not a code of the client's
  const badCode: CorvaneErrorCode = 'NOPE';
  c.close();
  found.close(1000);
  plain.close();
  for (const off of offs) off();
  stopListening();
  void [url, open, state, result, map, event, connected, texts, nothing, reader, answers, attributes, waited, kinds,
    doneFields, failed, badCode];
}

export async function standardApi(signal: AbortSignal): Promise<void> {
  const options: SmartCardOptions = {
    url: 'ws://127.0.0.1:5200/ws', WebSocket: undefined, token: () => undefined, find: { from: 5200, to: 5201 },
  };
  const manager: SmartCardResourceManager = createSmartCard(options);
  createSmartCard({ url: async () => 'ws://127.0.0.1:5200/ws', token: 's3cret' });
  createSmartCard();
  const context: SmartCardContext = await manager.establishContext();
  const names: string[] = await context.listReaders();

  const flagsIn: SmartCardReaderStateFlagsIn = { unaware: true, ignore: false, unavailable: false, empty: true,
    present: false, exclusive: false, inuse: false, mute: false, unpowered: false };
  const states: SmartCardReaderStateIn[] = [{ readerName: names[0], currentState: flagsIn, currentCount: 0 },
    { readerName: '\\\\?PnP?\\Notification', currentState: {} }];
  const changeOptions: SmartCardGetStatusChangeOptions = { timeout: 1000, signal };
  const changes: SmartCardReaderStateOut[] = await context.getStatusChange(states, changeOptions);
  await context.getStatusChange(new Set(states));
  const out: SmartCardReaderStateFlagsOut = changes[0].eventState;
  const outFlags: boolean[] = [out.ignore, out.changed, out.unavailable, out.unknown, out.empty, out.present,
    out.exclusive, out.inuse, out.mute, out.unpowered];
  const count: number = changes[0].eventCount;
  const atr: ArrayBuffer | undefined = changes[0].answerToReset;
  // A state out goes back in as it is.
  await context.getStatusChange([{ readerName: changes[0].readerName, currentState: out }]);

  const modes: SmartCardAccessMode[] = ['shared', 'exclusive', 'direct'];
  const connectOptions: SmartCardConnectOptions = { preferredProtocols: ['t0', 't1', 'raw'] };
  const result: SmartCardConnectResult = await context.connect(names[0], 'shared', connectOptions);
  await context.connect(names[0], 'direct');
  // @ts-expect-error not an access mode
  await context.connect(names[0], 'shared-read');
  const { connection } = result;
  const active: SmartCardProtocol | undefined = result.activeProtocol;

  const command: SmartCardBytes = Uint8Array.of(0x00, 0xa4, 0x04, 0x00);
  const transmit: SmartCardTransmitOptions = { protocol: 't1' };
  const answers: ArrayBuffer[] = [
    await connection.transmit(command), await connection.transmit(new DataView(new ArrayBuffer(4)), transmit),
    await connection.control(0x42000d48, new ArrayBuffer(0)), await connection.getAttribute(0x90303),
  ];
  await connection.setAttribute(0x7a007, Uint8Array.of(1));
  const status: SmartCardConnectionStatus = await connection.status();
  const cardState: SmartCardConnectionState = status.state;
  void [status.readerName, status.answerToReset];

  const callback: SmartCardTransactionCallback = async () => {
    await connection.transmit(command);
    return 'leave';
  };
  const transaction: SmartCardTransactionOptions = { signal };
  await connection.startTransaction(callback, transaction);
  await connection.startTransaction(async () => undefined);
  await connection.startTransaction(async () => {});
  // @ts-expect-error not a disposition
  await connection.startTransaction(async () => 'keep');
  const dispositions: SmartCardDisposition[] = ['leave', 'reset', 'unpower', 'eject'];
  await connection.disconnect();
  await connection.disconnect('reset');

  try {
    await connection.status();
  } catch (e) {
    if (e instanceof SmartCardError) {
      const code: SmartCardResponseCode = e.responseCode;
      const asDomException: DOMException = e;
      void [code, asDomException];
    }
  }
  const errorOptions: SmartCardErrorOptions = { responseCode: 'no-service' };
  const made = new SmartCardError('no service', errorOptions);
  new SmartCardError(undefined, { responseCode: 'reset-card' });
  // @ts-expect-error not a response code
  new SmartCardError('x', { responseCode: 'no-such-code' });
  const codes: readonly SmartCardResponseCode[] = RESPONSE_CODES;
  // @ts-expect-error the list is read-only
  RESPONSE_CODES.push('no-service');
  // @ts-expect-error made by the client alone
  new SmartCardContext();
  // @ts-expect-error made by the client alone
  new SmartCardConnection();
  closeSmartCard(manager);

  // The same objects by the standard API's own entry, and the polyfill's.
  const entries: [typeof standard.createSmartCard, typeof standard.SmartCardError] = [createSmartCard, SmartCardError];
  const polyfill: [boolean, SmartCardResourceManager] = [installed, smartCard];
  const sameApi: true = same<typeof standard, Pick<typeof import('@corvane/client'), keyof typeof standard>>(true);
  void [outFlags, count, atr, modes, active, answers, cardState, dispositions, made, codes, entries, polyfill, sameApi];
}
