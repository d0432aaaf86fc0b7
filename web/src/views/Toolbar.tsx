import { FilePlus, Gauge, Link, Search, Settings as SettingsIcon } from "lucide-react";
import { torrentActions, type ActionTarget } from "../actions";
import { api } from "../api";
import { TextInput, ToolbarButton } from "../components/ui";
import { usePageStore, useSnapshot } from "../store";

export interface ToolbarProps {
  /** The selection, for the actions on it. */
  target: ActionTarget;
  onAddFile: () => void;
  onAddLink: () => void;
  onSettings: () => void;
  nameFilter: string;
  onNameFilter: (text: string) => void;
}

const toolbarActions = torrentActions.flatMap((action) => (action.toolbar ? [{ action, ...action.toolbar }] : []));

export function Toolbar({ target, onAddFile, onAddLink, onSettings, nameFilter, onNameFilter }: ToolbarProps) {
  const store = usePageStore();
  const altEnabled = useSnapshot((state) => state?.alt_enabled === true);
  return (
    <div className="toolbar" role="toolbar" aria-label="Actions">
      <ToolbarButton label="Add file" hint="Add .torrent files (Ctrl+O)" onClick={onAddFile}>
        <FilePlus size={20} />
      </ToolbarButton>
      <ToolbarButton label="Add link" hint="Add magnet links" onClick={onAddLink}>
        <Link size={20} />
      </ToolbarButton>
      <div className="tb-separator" role="separator" aria-orientation="vertical" />
      {toolbarActions.map(({ action, label, hint, enabled }) => (
        <ToolbarButton
          key={action.name}
          label={label}
          hint={hint}
          disabled={!enabled(target)}
          onClick={() => action.run(target)}
        >
          <action.icon size={20} />
        </ToolbarButton>
      ))}
      <div className="tb-separator" role="separator" aria-orientation="vertical" />
      <ToolbarButton
        label={altEnabled ? "Alt speed on" : "Alt speed"}
        hint="Switch to the alternative speed limits"
        className={altEnabled ? "active" : undefined}
        aria-pressed={altEnabled}
        onClick={() => void store.run(() => api.setAltSpeed(!altEnabled))}
      >
        <Gauge size={20} />
      </ToolbarButton>
      <ToolbarButton label="Settings" hint="Settings" onClick={onSettings}>
        <SettingsIcon size={20} />
      </ToolbarButton>
      <div className="search">
        <Search size={16} className="search-icon" aria-hidden="true" />
        <TextInput
          className="search-input"
          placeholder="Filter torrent names..."
          aria-label="Filter torrent names"
          value={nameFilter}
          onChange={(e) => onNameFilter(e.target.value)}
        />
      </div>
    </div>
  );
}
