import type { Settings } from "../types";

// Placeholder until the settings dialog is built: the main view's inputs are final.
export interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
  onSaved: (settings: Settings) => void;
}

export function SettingsDialog(_props: SettingsDialogProps) {
  return null;
}
