// The product site's pages and mail links. The addresses live in product-links.json, which the
// core's link allow-list reads too, so a link the page offers can never be one the core refuses.
import links from "./product-links.json";

export type ProductPage = keyof typeof links.paths;

export const SITE_ROOT: string = links.siteRoot;
export const SUPPORT_MAIL_LINK = `mailto:${links.supportEmail}`;
export const PRIVACY_MAIL_LINK = `mailto:${links.privacyEmail}`;

/** The page's address for the interface language: the Chinese path for "zh-CN", else the English one. */
export function productLink(page: ProductPage, uiLocale: string): string {
  const [chinese, english] = links.paths[page];
  return SITE_ROOT + (uiLocale === "zh-CN" ? chinese : english);
}

/** A mail to support with its subject filled in. */
export function supportMailLink(subject: string): string {
  return `${SUPPORT_MAIL_LINK}?subject=${encodeURIComponent(subject)}`;
}
