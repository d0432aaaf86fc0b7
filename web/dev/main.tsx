// The entry of `--mode mock` builds (vite.config.ts puts it in place of src/main.tsx): the page on
// the in-memory core, or with `?harness=modal` the layout harness.
import { Page } from "../src/Page";
import { mountPage } from "../src/mount";
import { Harness } from "./harness";
import { installMock } from "./mock";

installMock();
const harness = new URLSearchParams(window.location.search).get("harness") === "modal";
mountPage(harness ? <Harness /> : <Page />);
