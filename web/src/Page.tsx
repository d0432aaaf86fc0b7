import * as Tooltip from "@radix-ui/react-tooltip";
import { Toaster } from "sonner";
import { MainView } from "./views/MainView";

/** The page: the main view inside the hint provider, then the toast area. */
export function Page() {
  return (
    <Tooltip.Provider delayDuration={400}>
      <MainView />
      <Toaster position="bottom-right" richColors closeButton theme="system" />
    </Tooltip.Provider>
  );
}
