// The hosted service this build of the dialer belongs to. The server field of
// the login card starts with DEFAULT_SERVER_URL, an empty server value falls back
// to it, a bare name becomes a subdomain of PROVIDER_DOMAIN, and the settings
// panel shows the account as user@PROVIDER_DOMAIN.
export const PROVIDER_DOMAIN = 'corvane.cloud'
export const DEFAULT_SERVER_URL = `https://${PROVIDER_DOMAIN}`
