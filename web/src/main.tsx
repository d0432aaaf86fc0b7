import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Page } from "./Page";
import { Harness } from "./harness";
import { installMock } from "./mock";
import "./styles.css";

// Only a `--mode mock` build carries the in-memory core and the test harness; in every other build
// these branches and their modules are dropped at build time.
const mock = import.meta.env.MODE === "mock";
if (mock) installMock();

// A file dropped on the web content must never navigate the window away from the page.
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => event.preventDefault());

const harness = mock && new URLSearchParams(window.location.search).get("harness") === "modal";

createRoot(document.getElementById("root")!).render(
  <StrictMode>{harness ? <Harness /> : <Page />}</StrictMode>,
);
