import { useMemo, useState } from "react";
import { Button, Modal } from "../components/ui";

export interface MagnetLinksDialogProps {
  open: boolean;
  onClose: () => void;
  onSubmit: (links: string[]) => void;
}

export interface ParsedLinks {
  links: string[];
  /** The first piece that is not a magnet link, or null. */
  invalid: string | null;
}

/** Every run of white space separates two links; a repeated link stays in the list. */
export function parseMagnetLinks(text: string): ParsedLinks {
  const links = text.split(/\s+/).filter((piece) => piece !== "");
  const invalid = links.find((link) => !link.startsWith("magnet:?")) ?? null;
  return { links, invalid };
}

/** The first `count` characters of a text, counted in code points so no pair is split. */
export function firstCodePoints(text: string, count: number): string {
  let out = "";
  let n = 0;
  for (const ch of text) {
    if (n++ >= count) break;
    out += ch;
  }
  return out;
}

// The typed text lives as long as the page: the dialog stays mounted while closed.
export function MagnetLinksDialog({ open, onClose, onSubmit }: MagnetLinksDialogProps) {
  const [text, setText] = useState("");
  const { links, invalid } = useMemo(() => parseMagnetLinks(text), [text]);
  const canContinue = links.length > 0 && invalid === null;

  const submit = () => {
    if (!canContinue) return;
    onSubmit(links);
    setText("");
  };

  return (
    <Modal
      open={open}
      onOpenChange={(o) => {
        if (!o) onClose();
      }}
      title="Add magnet links"
      description="One link per line. Each opens the add dialog so you can pick a folder."
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={!canContinue} onClick={submit}>
            Continue
          </Button>
        </>
      }
    >
      <textarea
        className="magnet-input"
        aria-label="Magnet links"
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder="magnet:?xt=urn:btih:..."
        spellCheck={false}
        data-autofocus
      />
      {invalid !== null && <div className="magnet-error">Not a magnet link: {firstCodePoints(invalid, 60)}</div>}
    </Modal>
  );
}
