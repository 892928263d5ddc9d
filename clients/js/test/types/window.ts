// The polyfill's globals in a page: navigator.smartCard, the API's interfaces
// by their global names, and where the service is.
import '@corvane/client/polyfill';

export async function page(): Promise<void> {
  globalThis.CORVANE_URL = 'ws://localhost:5200/ws';
  window.CORVANE_URL = undefined;
  const manager: SmartCardResourceManager = navigator.smartCard;
  const same: SmartCardResourceManager = window.navigator.smartCard;
  try {
    const context: SmartCardContext = await manager.establishContext();
    const { connection }: { connection: SmartCardConnection } = await context.connect('Reader', 'shared');
    await connection.disconnect();
  } catch (e) {
    if (e instanceof SmartCardError) {
      const code: string = e.responseCode;
      void code;
    }
  }
  const interfaces: unknown[] = [SmartCardError, SmartCardResourceManager, SmartCardContext, SmartCardConnection];
  void [same, interfaces];
}
