/**
 * Importing this module defines navigator.smartCard where the platform has
 * none (a page, a worker, Node), on top of the Corvane service; a native one
 * is left alone.
 */
import type { SmartCardResourceManager } from './smartcard.js';

/** Whether this module defined navigator.smartCard (false: the platform has its own). */
export declare const installed: boolean;

/** navigator.smartCard: this client's resource manager, or the platform's own. */
export declare const smartCard: SmartCardResourceManager;

declare global {
  interface Navigator {
    readonly smartCard: SmartCardResourceManager;
  }
  interface WorkerNavigator {
    readonly smartCard: SmartCardResourceManager;
  }
  /** The service's WebSocket address, read at each opening; without it, the service is looked for. */
  // eslint-disable-next-line no-var
  var CORVANE_URL: string | undefined;
  /** Node: the token to send, for a service started with -token. */
  // eslint-disable-next-line no-var
  var CORVANE_TOKEN: string | undefined;
  /** Node has no navigator before 21: the polyfill makes one. */
  // eslint-disable-next-line no-var
  var navigator: Navigator;
}
