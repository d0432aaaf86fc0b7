// @ts-check
// The palette follows the root's data-theme ("light" or "dark"). The desktop program sets it when
// the system's scheme changes while it runs; until then this sets it from the scheme the engine was
// started in (prefers-color-scheme) and follows that, until someone else sets it.
//
// A plain script in <head>: it runs before the body is parsed, so the first frame is drawn in the
// right palette. The page's module script runs only after the engine may have drawn one.
(function followSystemTheme() {
  const root = document.documentElement;
  if (root.hasAttribute("data-theme")) return;
  const media = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () => {
    root.setAttribute("data-theme", media.matches ? "dark" : "light");
    // Our own write: not someone else's.
    observer.takeRecords();
  };
  const observer = new MutationObserver(() => {
    observer.disconnect();
    media.removeEventListener("change", apply);
  });
  observer.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  apply();
  media.addEventListener("change", apply);
})();
