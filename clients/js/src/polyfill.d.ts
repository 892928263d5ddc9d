/**
 * Importing this module defines navigator.smartCard where the platform has
 * none (a page, a worker, Node), on top of the Corvane service, with
 * SmartCardError, SmartCardResourceManager, SmartCardContext and
 * SmartCardConnection on the global object where it has none of that name; a
 * native smartCard is left alone, and none of these is defined beside it.
 */
import type {
  SmartCardResourceManager,
  SmartCardError as SmartCardErrorClass,
  SmartCardResourceManager as SmartCardResourceManagerClass,
  SmartCardContext as SmartCardContextClass,
  SmartCardConnection as SmartCardConnectionClass,
} from './smartcard.js';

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
  // navigator itself is the platform's (a window's Navigator, a worker's
  // WorkerNavigator, Node's from 21 on): declaring it here would clash with
  // one of them. A program for a Node that has none imports smartCard instead.

  // The API's interfaces, by their global names (e instanceof SmartCardError).
  type SmartCardError = SmartCardErrorClass;
  type SmartCardResourceManager = SmartCardResourceManagerClass;
  type SmartCardContext = SmartCardContextClass;
  type SmartCardConnection = SmartCardConnectionClass;
  // eslint-disable-next-line no-var
  var SmartCardError: typeof SmartCardErrorClass;
  // eslint-disable-next-line no-var
  var SmartCardResourceManager: typeof SmartCardResourceManagerClass;
  // eslint-disable-next-line no-var
  var SmartCardContext: typeof SmartCardContextClass;
  // eslint-disable-next-line no-var
  var SmartCardConnection: typeof SmartCardConnectionClass;
}
