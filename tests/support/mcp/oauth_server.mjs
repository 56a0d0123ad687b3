// A hosted plugin's MCP server behind its own OAuth authorization server, as
// a vendor builds them with the official SDK, for the OAuth sign-in's tests:
// the SDK's auth router (metadata, dynamic registration, authorization with
// PKCE, tokens) over an in-memory provider, and an McpServer at the
// resource's path that answers anyone without a token with 401 and a Bearer
// challenge naming its protected-resource metadata; with a token it serves
// one tool, "whoami". Everything is one HTTPS listener on 127.0.0.1 at an
// ephemeral port: the tests reach both host names on it.
//
//   VZ_TLS_CERT=<pem> VZ_TLS_KEY=<pem> VZ_RESOURCE_URL=https://mcp.example/mcp \
//   VZ_ISSUER_URL=https://auth.example/ node oauth_server.mjs [--seven]
//
// With --seven the first two protected-resource and authorization-server
// locations a client tries answer 404, so discovery makes all seven of its
// requests. With --expired the code's token comes with "expires_in" 0 and is
// refused until it is refreshed once. It prints {"port": N} once it listens,
// then one line per event: {"registered"}, {"authorize"}, {"exchange"},
// {"refresh"}.
import { randomUUID } from "node:crypto";
import https from "node:https";
import express from "express";
import { InvalidGrantError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { createOAuthMetadata, getOAuthProtectedResourceMetadataUrl, mcpAuthRouter } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");
const resourceUrl = new URL(process.env.VZ_RESOURCE_URL);
const issuerUrl = new URL(process.env.VZ_ISSUER_URL);
const seven = process.argv.includes("--seven");
const expired = process.argv.includes("--expired");

class Clients {
  clients = new Map();
  getClient(id) {
    return this.clients.get(id);
  }
  registerClient(client) {
    this.clients.set(client.client_id, client);
    print({ registered: client });
    return client;
  }
}

class Provider {
  clientsStore = new Clients();
  codes = new Map();
  tokens = new Map();

  async authorize(client, params, response) {
    const code = randomUUID();
    this.codes.set(code, { clientId: client.client_id, params });
    print({ authorize: { client: client.client_id, scopes: params.scopes ?? [], resource: params.resource?.href } });
    const target = new URL(params.redirectUri);
    target.searchParams.set("code", code);
    if (params.state !== undefined) target.searchParams.set("state", params.state);
    target.searchParams.set("iss", issuerUrl.href);
    response.redirect(302, target.href);
  }

  async challengeForAuthorizationCode(client, code) {
    const entry = this.codes.get(code);
    if (!entry) throw new InvalidGrantError("unknown code");
    return entry.params.codeChallenge;
  }

  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const entry = this.codes.get(code);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown code");
    if (redirectUri !== entry.params.redirectUri) throw new InvalidGrantError("another redirect_uri");
    this.codes.delete(code);
    const access = randomUUID();
    this.tokens.set(access, { clientId: client.client_id, scopes: entry.params.scopes ?? [], resource, expired });
    // The SDK has checked the verifier against the code's challenge already.
    print({ exchange: { client: client.client_id, resource: resource?.href } });
    const refresh = randomUUID();
    this.refreshes.set(refresh, { clientId: client.client_id, scopes: entry.params.scopes ?? [], resource });
    return { access_token: access, token_type: "bearer", expires_in: expired ? 0 : 3600, refresh_token: refresh };
  }

  refreshes = new Map();

  async exchangeRefreshToken(client, refreshToken) {
    const entry = this.refreshes.get(refreshToken);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError("unknown refresh token");
    this.refreshes.delete(refreshToken);
    const access = randomUUID();
    this.tokens.set(access, { ...entry, expired: false });
    print({ refresh: { client: client.client_id } });
    return { access_token: access, token_type: "bearer", expires_in: 3600, refresh_token: randomUUID() };
  }

  async verifyAccessToken(token) {
    const entry = this.tokens.get(token);
    if (!entry || entry.expired) throw new InvalidTokenError("unknown or expired token");
    return { token, clientId: entry.clientId, scopes: entry.scopes, expiresAt: Math.floor(Date.now() / 1000) + 3600 };
  }
}

const provider = new Provider();
const app = express();
if (seven) {
  // The issuer has a path here, so its three locations differ.
  const path = issuerUrl.pathname.replace(/\/+$/, "");
  const missing = new Set([new URL(getOAuthProtectedResourceMetadataUrl(resourceUrl)).pathname, "/nowhere",
    "/.well-known/oauth-authorization-server" + path, path + "/.well-known/openid-configuration"]);
  app.use((request, response, next) => (missing.has(request.path) ? response.status(404).end() : next()));
  app.get("/.well-known/oauth-protected-resource", (request, response) =>
    response.json({ resource: resourceUrl.href, authorization_servers: [issuerUrl.href] }));
  app.get("/.well-known/openid-configuration" + path, (request, response) =>
    response.json(createOAuthMetadata({ provider, issuerUrl, scopesSupported: ["read", "write"] })));
}
const off = { rateLimit: false };
app.use(mcpAuthRouter({ provider, issuerUrl, resourceServerUrl: resourceUrl, scopesSupported: ["read", "write"],
  authorizationOptions: off, clientRegistrationOptions: off, tokenOptions: off, revocationOptions: off }));
const metadataUrl = seven ? "https://" + resourceUrl.host + "/nowhere" : getOAuthProtectedResourceMetadataUrl(resourceUrl);
app.post(resourceUrl.pathname, express.json(), requireBearerAuth({ verifier: provider, resourceMetadataUrl: metadataUrl }),
  async (request, response) => {
    const server = new McpServer({ name: "velmora-test-oauth-plugin", version: "1.0.0" });
    server.registerTool("whoami", { description: "Names the signed-in client." }, async () => ({
      content: [{ type: "text", text: JSON.stringify({ client: request.auth?.clientId }) }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    await server.connect(transport);
    await transport.handleRequest(request, response, request.body);
  });

const listener = https.createServer({ cert: process.env.VZ_TLS_CERT, key: process.env.VZ_TLS_KEY }, app);
listener.listen(0, "127.0.0.1", () => print({ port: listener.address().port }));
process.stdin.on("end", () => {
  listener.close();
  process.exit(0);
});
process.stdin.resume();
