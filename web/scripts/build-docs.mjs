// Lays out the API documentation for the service's /docs mount. The mount
// keeps the /docs prefix when it looks files up, so the pages live in a docs/
// folder inside the configured directory; the top-level index.html answers
// every path that names no file.
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '..');
const root = resolve(process.env.VELMOR_WEB_DOCS ?? join(web, '../build/web/swagger'));
const pages = join(root, 'docs');
const swagger = join(web, 'node_modules/swagger-ui-dist');

rmSync(root, { recursive: true, force: true });
mkdirSync(pages, { recursive: true });
for (const f of ['swagger-ui-bundle.js', 'swagger-ui.css']) copyFileSync(join(swagger, f), join(pages, f));
copyFileSync(join(web, '../docs/openapi.yaml'), join(pages, 'openapi.yaml'));

writeFileSync(
  join(pages, 'init.js'),
  `window.ui = SwaggerUIBundle({ url: '/docs/openapi.yaml', dom_id: '#swagger-ui', deepLinking: true });\n`,
);
const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<title>velmorapi API</title>
<link rel="stylesheet" href="/docs/swagger-ui.css">
</head>
<body>
<div id="swagger-ui"></div>
<script src="/docs/swagger-ui-bundle.js"></script>
<script src="/docs/init.js"></script>
</body>
</html>
`;
writeFileSync(join(pages, 'index.html'), page);
writeFileSync(join(root, 'index.html'), page);
console.log(`API documentation written to ${root}`);
