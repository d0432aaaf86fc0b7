import * as Tooltip from "@radix-ui/react-tooltip";
import { PageToaster } from "./components/ui";
import { MainView } from "./views/MainView";

/** The page: the main view inside the hint provider, then the toast area. */
export function Page() {
  return (
    <Tooltip.Provider delayDuration={400}>
      <MainView />
      <PageToaster />
    </Tooltip.Provider>
  );
}
