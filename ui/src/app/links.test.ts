import links from "./product-links.json";
import { PRIVACY_MAIL_LINK, productLink, SITE_ROOT, SUPPORT_MAIL_LINK, supportMailLink, type ProductPage } from "./links";

describe("product links", () => {
  it("are pages under the secure site root, Chinese paths for zh-CN and English ones otherwise", () => {
    // The core's allow-list takes the root as scheme and host only.
    expect(SITE_ROOT).toMatch(/^https:\/\/[a-z0-9.-]+$/);
    for (const page of Object.keys(links.paths) as ProductPage[]) {
      const [chinese, english] = links.paths[page];
      expect([productLink(page, "zh-CN"), productLink(page, "en"), productLink(page, "fr")]).toEqual([
        SITE_ROOT + chinese,
        SITE_ROOT + english,
        SITE_ROOT + english,
      ]);
      expect(chinese.startsWith("/") && english.startsWith("/en/")).toBe(true);
    }
    expect(productLink("privacy", "en")).toBe(`${SITE_ROOT}/en/privacy/`);
  });

  it("mail support with a percent-encoded subject", () => {
    expect(SUPPORT_MAIL_LINK).toMatch(/^mailto:[^?\s]+@[^?\s]+$/);
    expect(PRIVACY_MAIL_LINK).toMatch(/^mailto:[^?\s]+@[^?\s]+$/);
    expect(supportMailLink("Orvenna 1.0 & 反馈?")).toBe(`${SUPPORT_MAIL_LINK}?subject=Orvenna%201.0%20%26%20%E5%8F%8D%E9%A6%88%3F`);
  });
});
