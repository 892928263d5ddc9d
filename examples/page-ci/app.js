// Reads the payment application's label from the first card there is,
// through the browser's smart-card API (navigator.smartCard) alone.
const AID = [0xa0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10];
const SELECT = Uint8Array.of(0x00, 0xa4, 0x04, 0x00, AID.length, ...AID, 0x00);

// The value of the first BER-TLV field with one of the tags, searching into
// the constructed ones on the way (a tag of one byte, a length of one).
function field(bytes, tags) {
  for (let i = 0; i + 1 < bytes.length;) {
    const tag = bytes[i];
    const length = bytes[i + 1];
    const value = bytes.subarray(i + 2, i + 2 + length);
    if (tag === tags[0]) return tags.length === 1 ? value : field(value, tags.slice(1));
    i += 2 + length;
  }
  return null;
}

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ').toUpperCase();

/** {reader, status, label}: the card's answer to SELECT and the label of its application. */
export async function readCard() {
  const context = await navigator.smartCard.establishContext();
  const readers = await context.listReaders();
  const states = await context.getStatusChange(readers.map((readerName) => ({ readerName, currentState: {} })),
    { timeout: 0 });
  const withCard = states.find((s) => s.eventState.present);
  if (!withCard) throw new Error(`no card in ${readers.join(', ') || 'any reader'}`);
  const { connection } = await context.connect(withCard.readerName, 'shared', { preferredProtocols: ['t0', 't1'] });
  try {
    const answer = new Uint8Array(await connection.transmit(SELECT));
    const status = hex(answer.subarray(-2));
    if (status !== '90 00') return { reader: withCard.readerName, status, label: null };
    // FCI template (6F), its proprietary part (A5), the application label (50).
    const label = field(answer.subarray(0, -2), [0x6f, 0xa5, 0x50]);
    return { reader: withCard.readerName, status, label: label && new TextDecoder().decode(label) };
  } finally {
    await connection.disconnect('leave');
  }
}
