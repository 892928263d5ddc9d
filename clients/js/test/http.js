// A loopback static file server for the pages under test. Only helpers.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.png': 'image/png' };

/**
 * Serves the files under dir (and the given pages, by path) on 127.0.0.1;
 * a POST to one of routes' paths is answered with what its function
 * resolves to for the request's JSON body, as JSON ({error} when it throws).
 * Resolves to {port, origin, close()}.
 */
export async function serveFiles(dir, pages = {}, routes = {}) {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (req.method === 'POST' && routes[urlPath]) {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', async () => {
        let answer;
        try {
          answer = (await routes[urlPath](JSON.parse(body || '{}'))) ?? null;
        } catch (e) {
          answer = { error: String(e?.message ?? e) };
        }
        res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
      });
      return;
    }
    if (pages[urlPath] !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(pages[urlPath]);
      return;
    }
    const file = path.join(dir, urlPath);
    if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    // Modules may be imported from a page of another origin (a sandboxed frame's).
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
      'Access-Control-Allow-Origin': '*' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}
