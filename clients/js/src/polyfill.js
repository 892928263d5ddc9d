// navigator.smartCard on top of the Corvane service, where the platform has
// none of its own: in a page, in a worker, and in Node (on
// globalThis.navigator, made when Node has none), with the API's interfaces
// (SmartCardError, SmartCardResourceManager, SmartCardContext,
// SmartCardConnection) on the global object beside it, each where the global
// has none of that name. A native smartCard is left alone, and so are its
// interfaces: none of ours is defined beside it.
//
// Where the service is: globalThis.CORVANE_URL when it is set ("ws://localhost:5201/ws"),
// read at each opening of the WebSocket; else the first service that answers
// on 127.0.0.1, ports 5200 to 5299, found at the first establishContext().
// globalThis.CORVANE_TOKEN, when set, is sent as the token (Node only: a page
// cannot send one).
import {
  createSmartCard, SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection,
} from './smartcard.js';
import { DEFAULT_PORTS } from './transport.js';

function navigatorObject() {
  if (globalThis.navigator !== undefined && globalThis.navigator !== null) return globalThis.navigator;
  const nav = {};
  Object.defineProperty(globalThis, 'navigator', { value: nav, writable: true, configurable: true, enumerable: false });
  return nav;
}

function existing(nav) {
  try {
    return nav.smartCard ?? null;
  } catch {
    return null; // an accessor that refuses this context: not one a page may use
  }
}

const nav = navigatorObject();
let manager = existing(nav);
/** Whether this module defined navigator.smartCard (false: the platform has its own). */
export const installed = manager === null;

if (installed) {
  manager = createSmartCard({
    url: () => globalThis.CORVANE_URL,
    token: () => globalThis.CORVANE_TOKEN,
    find: { from: DEFAULT_PORTS.from, to: DEFAULT_PORTS.to },
  });
  Object.defineProperty(nav, 'smartCard', { value: manager, writable: false, configurable: true, enumerable: true });
  // As the platform's interface objects are: writable, configurable, not enumerable.
  const interfaces = { SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection };
  for (const [name, value] of Object.entries(interfaces)) {
    if (!(name in globalThis)) Object.defineProperty(globalThis, name, { value, writable: true, configurable: true, enumerable: false });
  }
}

/** navigator.smartCard: this client's resource manager, or the platform's own. */
export const smartCard = manager;
