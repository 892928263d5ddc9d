// Bytes and the texts that stand for them: hex and base64 in, hex out, the
// check of what an APDU or control data is given as, and the name of the
// status word that ends a response.
import { CorvaneError } from './errors.js';

const hexByte = (b) => b.toString(16).toUpperCase().padStart(2, '0');

/** "61 00" for the bytes 0x61 0x00. */
export function toHex(bytes) {
  return Array.from(bytes, hexByte).join(' ');
}

function needText(text, what) {
  if (typeof text !== 'string') throw new TypeError(`${what}() reads a text, not ${kindOf(text)}`);
}

/** Bytes from a hex text, two digits a byte; blanks and colons may stand anywhere between digits. */
export function hex(text) {
  needText(text, 'hex');
  const clean = text.replace(/[\s:]/g, '');
  if (clean.length % 2 !== 0 || /[^0-9a-fA-F]/.test(clean)) {
    throw new CorvaneError(`not a hex byte string: ${JSON.stringify(text)}`, 'BAD_HEX');
  }
  const out = new Uint8Array(clean.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(clean.substr(i * 2, 2), 16);
  return out;
}

/** The same as hex(): its older name. */
export const fromHex = hex;

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** Bytes from standard base64 with its "=" padding; line breaks are skipped. */
export function base64(text) {
  needText(text, 'base64');
  const clean = text.replace(/\r?\n/g, '');
  if (!BASE64.test(clean)) throw new CorvaneError(`not base64: ${JSON.stringify(text)}`, 'BAD_BASE64');
  return fromBase64(clean);
}

export function fromBase64(text) {
  if (typeof text !== 'string') return new Uint8Array(0);
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const STATUS_WORDS = {
  '9000': 'Success',
  '6700': 'Wrong length',
  '6982': 'Security status not satisfied',
  '6983': 'Authentication method blocked',
  '6985': 'Conditions of use not satisfied',
  '6A80': 'Incorrect data',
  '6A81': 'Function not supported',
  '6A82': 'File or application not found',
  '6A86': 'Incorrect P1 or P2',
  '6A88': 'Referenced data not found',
  '6D00': 'Instruction not supported',
  '6E00': 'Class not supported',
  '6F00': 'No precise diagnosis',
};

/** A name for the status word at the end of a response ("Success" for 90 00). */
export function statusWordName(response) {
  if (response.length < 2) return 'No status word';
  const sw1 = response[response.length - 2];
  const sw2 = response[response.length - 1];
  const key = hexByte(sw1) + hexByte(sw2);
  if (STATUS_WORDS[key]) return STATUS_WORDS[key];
  // A length byte of 00 stands for 256: for 61 XX, 256 bytes or more.
  if (sw1 === 0x61) return `Response bytes still available (${sw2 || '256 or more'})`;
  if (sw1 === 0x6c) return `Wrong length, exact length is ${sw2 || 256}`;
  if (sw1 === 0x63 && (sw2 & 0xf0) === 0xc0) return `Verification failed, ${sw2 & 0x0f} tries left`;
  if (sw1 === 0x62 || sw1 === 0x63) return 'Warning';
  return 'Error';
}

function kindOf(v) {
  if (v === null || v === undefined) return String(v);
  if (Array.isArray(v)) return 'an array';
  if (typeof v === 'object') {
    const name = v.constructor?.name;
    return !name || name === 'Object' ? 'an object' : `a ${name}`;
  }
  return /^[aeiou]/.test(typeof v) ? `an ${typeof v}` : `a ${typeof v}`;
}

// Bytes travel as an array of numbers. A text is refused rather than read:
// the service reads one as base64 first and as hex only when it is not base64
// (so "00A40400" would reach the card as D3 40 38 D3 8D 34), and a client that
// read it otherwise would send other bytes than a program speaking the
// protocol itself. The text is not quoted: it may carry a PIN.
export function byteArray(bytes, what, { optional = false } = {}) {
  if (optional && (bytes === undefined || bytes === null)) return [];
  if (typeof bytes === 'string') {
    throw new TypeError(`${what} takes bytes (a Uint8Array or an array of numbers), not a text: ` +
      'say how the text is written with hex("00A4 0400") or base64("AKQEAA==")');
  }
  let arr;
  if (bytes instanceof Uint8Array || bytes instanceof Uint8ClampedArray) arr = Array.from(bytes);
  else if (bytes instanceof ArrayBuffer) arr = Array.from(new Uint8Array(bytes));
  else if (Array.isArray(bytes)) arr = bytes;
  else throw new TypeError(`${what} takes bytes (a Uint8Array or an array of numbers), not ${kindOf(bytes)}`);
  for (const b of arr) {
    if (!Number.isInteger(b) || b < 0 || b > 255) {
      throw new CorvaneError(`not a byte: ${b}`, 'BAD_BYTE');
    }
  }
  return arr;
}
