// What a page gives the smart-card API and gets back: each argument checked
// as the API reads it (a TypeError that names it) and made what the service
// reads; each answer made what the page is given.
import { base64 } from './bytes.js';

const FLAGS_IN = Object.freeze({
  unaware: 0x0000, ignore: 0x0001, unavailable: 0x0008, empty: 0x0010, present: 0x0020,
  exclusive: 0x0080, inuse: 0x0100, mute: 0x0200, unpowered: 0x0400,
});
const FLAGS_OUT = Object.freeze({
  ignore: 0x0001, changed: 0x0002, unknown: 0x0004, unavailable: 0x0008, empty: 0x0010, present: 0x0020,
  exclusive: 0x0080, inuse: 0x0100, mute: 0x0200, unpowered: 0x0400,
});
export const ACCESS_MODES = new Set(['shared', 'exclusive', 'direct']);
export const PROTOCOLS = new Set(['raw', 't0', 't1']);
export const DISPOSITIONS = new Set(['leave', 'reset', 'unpower', 'eject']);

// SCardStatus's card state bits, in the order a state is read from them.
const CARD_STATES = [[0x0020, 'negotiable'], [0x0010, 'powered'], [0x0008, 'swallowed'], [0x0004, 'present'],
  [0x0002, 'absent']];

export const describe = (v) => (v === null ? 'null' : Array.isArray(v) ? 'an array' : typeof v);

// Bytes in: exactly the bytes of an ArrayBuffer or of a view of one.
export function bufferSource(value, what, argument) {
  let view;
  if (Object.prototype.toString.call(value) === '[object ArrayBuffer]') view = new Uint8Array(value);
  else if (ArrayBuffer.isView(value)) view = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  else throw new TypeError(`${what}: ${argument} must be a BufferSource (an ArrayBuffer or a view of one), not ${describe(value)}`);
  return Array.from(view);
}

export const bytesOut = (text) => base64(typeof text === 'string' ? text : '').buffer;

export function word32(value, what, argument) {
  if (!Number.isInteger(value) || value < 0 || value > 0xffffffff) {
    throw new TypeError(`${what}: ${argument} must be an integer from 0 to 4294967295`);
  }
  return value;
}

// A dictionary argument: absent, null or an object.
export function dictionary(value, what) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object' && typeof value !== 'function') {
    throw new TypeError(`${what}: options must be an object, not ${describe(value)}`);
  }
  return value;
}

export function signalOf(options, what) {
  const { signal } = options;
  if (signal === undefined) return undefined;
  if (typeof AbortSignal === 'undefined' || !(signal instanceof AbortSignal)) {
    throw new TypeError(`${what}: signal must be an AbortSignal`);
  }
  return signal;
}

export function sequence(value, what, argument) {
  if (value === null || typeof value !== 'object' || typeof value[Symbol.iterator] !== 'function') {
    throw new TypeError(`${what}: ${argument} must be a sequence, not ${describe(value)}`);
  }
  return Array.from(value);
}

export function word(value, set, what, argument) {
  if (!set.has(value)) throw new TypeError(`${what}: ${argument} must be one of ${[...set].map((w) => `"${w}"`).join(', ')}`);
  return value;
}

// A reader state as the service reads it: the flags in the low 16 bits, the
// count in the high ones.
export function readerStateIn(entry, i) {
  const what = 'getStatusChange';
  if (entry === null || typeof entry !== 'object') throw new TypeError(`${what}: readerStates[${i}] must be an object`);
  if (typeof entry.readerName !== 'string') throw new TypeError(`${what}: readerStates[${i}].readerName must be a string`);
  const flags = entry.currentState;
  if (flags === null || typeof flags !== 'object') {
    throw new TypeError(`${what}: readerStates[${i}].currentState must be an object of flags`);
  }
  let state = 0;
  for (const [name, bit] of Object.entries(FLAGS_IN)) {
    const on = flags[name];
    if (on === undefined) continue;
    if (typeof on !== 'boolean') throw new TypeError(`${what}: readerStates[${i}].currentState.${name} must be a boolean`);
    if (on) state |= bit;
  }
  const count = entry.currentCount ?? 0;
  if (!Number.isInteger(count) || count < 0 || count > 0xffff) {
    throw new TypeError(`${what}: readerStates[${i}].currentCount must be an integer from 0 to 65535`);
  }
  return { reader: entry.readerName, currentState: (state | (count << 16)) >>> 0 };
}

export function readerStateOut(r) {
  const state = Number(r.eventState) >>> 0;
  const eventState = {};
  for (const [name, bit] of Object.entries(FLAGS_OUT)) eventState[name] = (state & bit) !== 0;
  const out = { readerName: r.reader, eventState, eventCount: state >>> 16 };
  if (r.atr) out.answerToReset = bytesOut(r.atr);
  return out;
}

// A card's state from SCardStatus: the active protocol when one was
// negotiated, else the first of its state bits that is set.
export function cardState(stateWord, protocol) {
  if (PROTOCOLS.has(protocol)) return protocol;
  const bits = Number(stateWord) & 0xffff;
  for (const [bit, name] of CARD_STATES) if (bits & bit) return name;
  return 'absent';
}
