// Mock builds only: a page with a Modal of any width and length and a toast button, for the
// browser tests' layout checks (`?harness=modal&wide=1&lines=80`).
import { useState } from "react";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Button, Modal, PageToaster } from "../src/components/ui";
import { toast } from "../src/toast";

export function Harness() {
  const params = new URLSearchParams(window.location.search);
  const wide = params.has("wide");
  const lines = Number(params.get("lines") ?? "3");
  const [open, setOpen] = useState(true);
  return (
    <Tooltip.Provider delayDuration={400}>
      <Button id="reopen" onClick={() => setOpen(true)}>
        Open
      </Button>
      <Modal
        open={open}
        onOpenChange={setOpen}
        title="Layout check"
        description="A dialog for the browser tests"
        wide={wide}
        footer={
          <>
            <Button id="toast" onClick={() => toast.error("Something went wrong")}>
              Toast
            </Button>
            <Button variant="primary">Done</Button>
          </>
        }
      >
        {Array.from({ length: lines }, (_, i) => (
          <p key={i}>Line {i + 1}</p>
        ))}
      </Modal>
      <PageToaster />
    </Tooltip.Provider>
  );
}
