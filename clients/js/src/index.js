// Client for the Corvane smart-card service. No runtime dependencies: it uses
// the WebSocket of the browser or of Node (22 and later), else the `ws`
// package when the program's project has it (Node 18 to 21), or one passed in.
// This module is the package's entry: what each module of the client exports
// for programs and pages.

export { CorvaneError } from './errors.js';
export { toHex, hex, fromHex, base64, statusWordName } from './bytes.js';
export { httpBase, serviceInfo } from './probe.js';
export { DEFAULT_PORTS, findService } from './transport.js';
export { connect, Client, ClientEvent, Attribute } from './client.js';

// The browser's smart-card API (navigator.smartCard) on top of the service.
export {
  createSmartCard, closeSmartCard, SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection,
  RESPONSE_CODES,
} from './smartcard.js';
