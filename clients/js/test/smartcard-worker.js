// A module worker for smartcard-scenarios.js: it loads the polyfill as a
// worker's page would, and once told where the service is, reports what its
// global holds and what a failed call rejects with, in the terms a page
// writes them (the interfaces by their global names).
import '../src/polyfill.js';

const INTERFACES = ['SmartCardError', 'SmartCardResourceManager', 'SmartCardContext', 'SmartCardConnection'];

globalThis.onmessage = async ({ data: { url } }) => {
  globalThis.CORVANE_URL = url;
  const report = { interfaces: INTERFACES.map((name) => [name, typeof globalThis[name]]) };
  try {
    report.manager = navigator.smartCard instanceof SmartCardResourceManager;
    const context = await navigator.smartCard.establishContext();
    try {
      await context.connect('Nope', 'shared', { preferredProtocols: ['t0', 't1'] });
      report.error = 'none';
    } catch (e) {
      report.error = { instance: e instanceof SmartCardError, name: e?.name, responseCode: e?.responseCode };
    }
  } catch (e) {
    report.failed = `${e?.name}: ${e?.message}`;
  }
  postMessage(report);
};
