// Time limits of the tests, and the processes they start. Every test file
// calls fileLimit() and every test has a timeout of its own; whatever a file
// started ends with it: when the file ends, whether its set-up failed, a test
// threw or the file's limit passed, and when the runner signals it. Only
// helpers, and the handlers that stop what the file started.
import path from 'node:path';

const running = new Set();

/**
 * Keeps a child process to be stopped with the file; returns it. Neither the
 * child nor its pipes keep the file running: a test that left it running
 * ends all the same, and the child with it.
 */
export function started(child) {
  running.add(child);
  child.once('exit', () => running.delete(child));
  child.unref();
  for (const stream of [child.stdin, child.stdout, child.stderr]) stream?.unref?.();
  return child;
}

/** Stops a child process that this file started, and resolves once it has ended. */
export function stopChild(child, signal = 'SIGKILL') {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.ref(); // kept alive until its end is seen
    child.once('exit', () => resolve());
    child.kill(signal);
  });
}

function stopAll() {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {}
  }
  running.clear();
}

process.on('exit', stopAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    stopAll();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

/**
 * The time limit of the whole file: past it the file fails, stops what it
 * started and ends, rather than waiting on a process or a socket that holds
 * it. The timer does not keep the file alive by itself.
 */
export function fileLimit(ms) {
  const file = path.basename(process.argv[1] ?? 'the test file');
  setTimeout(() => {
    process.stderr.write(`# ${file}: still running after its time limit of ${ms / 1000} s: stopped\n`);
    stopAll();
    process.exit(1);
  }, ms).unref();
}
