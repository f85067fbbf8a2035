// The page's Content-Security-Policy. The build writes it into index.html as
// the first element of <head>, so the shell's web view and the browsers of the
// tests run the page under the very same policy, and nothing (not the style
// sheet, not the module script) loads before it applies.
//
// Everything the page loads is its own: scripts (no inline script, no eval),
// styles, fonts and the brand image. Styles set from script through the style
// object (Vue's style bindings) are not style attributes and need no
// 'unsafe-inline'.
//
// The network: the login endpoint and the SIP WebSocket are https: and wss:
// on any host, since the provider's servers are not known in advance. Plain
// http: and ws: stay in the policy because the login card accepts them for
// loopback and for private addresses typed as numbers (a test network, an
// office PBX), and a policy can name neither an address range nor an IPv6
// address; the page's own check (secureTransport.js) refuses them for every
// other host before anything is sent.
export const SECURITY_POLICY = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "font-src 'self'",
  "img-src 'self'",
  'connect-src https: wss: http: ws:',
  "base-uri 'none'",
  "form-action 'none'",
  "object-src 'none'",
].join('; ')

/** A Vite plugin that puts the policy into the built index.html, right after the character set. */
export function securityPolicy() {
  return {
    name: 'corvane-security-policy',
    // The development server injects its own inline styles and client
    // script, so only the built page carries the policy.
    apply: 'build',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        const charset = /<meta charset="UTF-8" \/>\n/
        if (!charset.test(html)) throw new Error('index.html has no <meta charset="UTF-8" /> to put the security policy after')
        return html.replace(charset, (line) => `${line}    <meta http-equiv="Content-Security-Policy" content="${SECURITY_POLICY}" />\n`)
      },
    },
  }
}
