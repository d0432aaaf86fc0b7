import { describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import * as Tooltip from "@radix-ui/react-tooltip";
import { toast } from "sonner";
import { Button, CheckBox, Field, Modal, PageToaster, ProgressBar, SwitchRow, TextInput } from "../src/components/ui";

describe("CheckBox", () => {
  it.each<[boolean | "indeterminate", boolean, string]>([
    [false, true, "false"],
    [true, false, "true"],
    ["indeterminate", true, "mixed"],
  ])("from %s a click reports %s (shown as aria-checked %s)", async (checked, reported, aria) => {
    const onChange = vi.fn();
    const onRow = vi.fn();
    render(
      <div onClick={onRow}>
        <CheckBox checked={checked} onChange={onChange} label="Wanted" />
      </div>,
    );
    const box = screen.getByRole("checkbox", { name: "Wanted" });
    expect(box).toHaveAttribute("aria-checked", aria);
    await userEvent.click(box);
    expect(onChange).toHaveBeenCalledWith(reported);
    expect(onRow).not.toHaveBeenCalled();
  });

  it("toggles on Space but not on Enter, and not while disabled", async () => {
    const onChange = vi.fn();
    const { rerender } = render(<CheckBox checked={false} onChange={onChange} label="x" />);
    screen.getByRole("checkbox").focus();
    await userEvent.keyboard("{Enter}");
    expect(onChange).not.toHaveBeenCalled();
    await userEvent.keyboard(" ");
    expect(onChange).toHaveBeenCalledWith(true);
    onChange.mockClear();
    rerender(<CheckBox checked={false} onChange={onChange} label="x" disabled />);
    await userEvent.click(screen.getByRole("checkbox"));
    expect(onChange).not.toHaveBeenCalled();
  });

  it("shows a minus for indeterminate and a check mark for checked", () => {
    const { container, rerender } = render(<CheckBox checked="indeterminate" label="x" />);
    expect(container.querySelector(".lucide-minus")).not.toBeNull();
    rerender(<CheckBox checked label="x" />);
    expect(container.querySelector(".lucide-check")).not.toBeNull();
    rerender(<CheckBox checked={false} label="x" />);
    expect(container.querySelector("svg")).toBeNull();
  });
});

function ControlledModal({ onOpenChange, description }: { onOpenChange: (o: boolean) => void; description?: string }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button">outside</button>
      <Modal
        open={open}
        onOpenChange={(o) => {
          onOpenChange(o);
          setOpen(o);
        }}
        title="Remove torrent?"
        description={description}
        footer={<button type="button">Confirm</button>}
      >
        <input aria-label="inside" />
      </Modal>
    </>
  );
}

// The dialog starts listening for outside presses one task after it opens.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("Modal", () => {
  it.each<[string, (user: ReturnType<typeof userEvent.setup>) => Promise<void>]>([
    ["the close button", (user) => user.click(screen.getByRole("button", { name: "Close" }))],
    ["Escape", (user) => user.keyboard("{Escape}")],
    ["a press outside the panel", async () => {
      await settle();
      const overlay = document.querySelector(".modal-overlay")!;
      fireEvent.pointerDown(overlay);
      fireEvent.click(overlay);
      await settle();
    }],
  ])("%s asks to close with false", async (_, act) => {
    const onOpenChange = vi.fn();
    const user = userEvent.setup();
    render(<ControlledModal onOpenChange={onOpenChange} />);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await act(user);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("stays open for a press inside the toast area", async () => {
    const onOpenChange = vi.fn();
    const toaster = document.createElement("section");
    toaster.setAttribute("data-sonner-toaster", "");
    const close = document.createElement("button");
    toaster.append(close);
    document.body.append(toaster);
    render(<ControlledModal onOpenChange={onOpenChange} />);
    await settle();
    fireEvent.pointerDown(close);
    fireEvent.click(close);
    fireEvent.focusIn(close);
    await settle();
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    toaster.remove();
  });

  it("uses the title as the unseen description when none is given", () => {
    const { unmount } = render(<ControlledModal onOpenChange={() => {}} />);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveAccessibleDescription("Remove torrent?");
    expect(document.querySelector(".modal-description")).toBeNull();
    unmount();
    render(<ControlledModal onOpenChange={() => {}} description="2 files" />);
    expect(screen.getByRole("dialog")).toHaveAccessibleDescription("2 files");
  });
});

describe("Field", () => {
  it("a click on the label text focuses its input", async () => {
    render(
      <Field label="Download folder" hint="Where new torrents go">
        <TextInput defaultValue="/d" />
      </Field>,
    );
    await userEvent.click(screen.getByText("Download folder"));
    expect(screen.getByRole("textbox", { name: "Download folder" })).toHaveFocus();
    expect(screen.getByText("Where new torrents go")).toBeInTheDocument();
  });

  it("a click on the label of a field with two buttons clicks neither", async () => {
    const first = vi.fn();
    const second = vi.fn();
    render(
      <Field label="Paired phones">
        <button type="button" onClick={first}>
          Unpair
        </button>
        <button type="button" onClick={second}>
          Unpair
        </button>
      </Field>,
    );
    await userEvent.click(screen.getByText("Paired phones"));
    expect(first).not.toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
    expect(document.querySelector("label")).toBeNull();
  });
});

describe("small widgets", () => {
  it("SwitchRow toggles from its text", async () => {
    const onChange = vi.fn();
    render(<SwitchRow label="Start paused" checked={false} onChange={onChange} />);
    await userEvent.click(screen.getByText("Start paused"));
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it("a busy Button is disabled and shows the loader", async () => {
    const onClick = vi.fn();
    const { container } = render(
      <Button busy onClick={onClick} className="extra">
        Save
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Save" });
    expect(button).toBeDisabled();
    expect(button).toHaveClass("btn", "btn-outline", "btn-md", "extra");
    expect(container.querySelector(".spin")).not.toBeNull();
  });

  it.each([
    [1.7, "100.0%", "100", "100%"],
    [-0.2, "0.0%", "0", "0%"],
    [0.5, "50.0%", "50", "50%"],
    [0.12345, "12.3%", "12", "12.345%"],
    [null, "0.0%", "0", "0%"],
  ])("ProgressBar %s shows %s", (value, text, now, width) => {
    render(
      <Tooltip.Provider>
        <ProgressBar value={value} />
      </Tooltip.Provider>,
    );
    const bar = screen.getByRole("progressbar");
    expect(bar).toHaveTextContent(text);
    expect(bar).toHaveAttribute("aria-valuenow", now);
    expect((bar.firstChild as HTMLElement).style.width).toBe(width);
  });
});

describe("PageToaster", () => {
  it("follows the root's data-theme when the desktop program changes it", async () => {
    const root = document.documentElement;
    root.setAttribute("data-theme", "light");
    render(<PageToaster />);
    // A toast that stays: the list of toasts goes with the last one, however slow the machine.
    act(() => void toast("Settings saved", { duration: Infinity }));
    const toaster = () => document.querySelector("[data-sonner-toaster]");
    await waitFor(() => expect(toaster()).toHaveAttribute("data-sonner-theme", "light"));
    act(() => root.setAttribute("data-theme", "dark"));
    await waitFor(() => expect(toaster()).toHaveAttribute("data-sonner-theme", "dark"));
    root.removeAttribute("data-theme");
  });
});
