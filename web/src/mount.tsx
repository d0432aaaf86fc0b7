import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

/** Shows `content` in the document's root, with the guards every build of the page needs. */
export function mountPage(content: ReactNode) {
  // A file dropped on the web content must never navigate the window away from the page.
  document.addEventListener("dragover", (event) => event.preventDefault());
  document.addEventListener("drop", (event) => event.preventDefault());

  createRoot(document.getElementById("root")!).render(<StrictMode>{content}</StrictMode>);
}
