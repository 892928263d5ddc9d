// The polyfill's globals in a worker: navigator.smartCard on the worker's
// navigator, the API's interfaces by their global names.
import '@corvane/client/polyfill';

export async function worker(): Promise<void> {
  globalThis.CORVANE_URL = 'ws://localhost:5200/ws';
  const manager: SmartCardResourceManager = navigator.smartCard;
  const same: SmartCardResourceManager = self.navigator.smartCard;
  const context: SmartCardContext = await manager.establishContext();
  try {
    await context.connect('Nope', 'shared', { preferredProtocols: ['t0', 't1'] });
  } catch (e) {
    postMessage({ instance: e instanceof SmartCardError, responseCode: e instanceof SmartCardError ? e.responseCode : null });
  }
  void same;
}
