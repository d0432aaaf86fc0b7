import {
  createContext,
  forwardRef,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useState,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
} from "react";
import * as Dialog from "@radix-ui/react-dialog";
import { Toaster } from "sonner";
import * as RadixCheckbox from "@radix-ui/react-checkbox";
import * as RadixSwitch from "@radix-ui/react-switch";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Check, LoaderCircle, Minus, X } from "lucide-react";
import { classNames, formatPercent, percent } from "../format";

export { classNames };

export type ButtonVariant = "primary" | "ghost" | "outline" | "danger";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "sm" | "md";
  busy?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "outline", size = "md", busy = false, disabled, className, children, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      className={classNames("btn", `btn-${variant}`, `btn-${size}`, className)}
      {...rest}
    >
      {busy && <LoaderCircle className="spin" size={14} aria-hidden="true" />}
      {children}
    </button>
  );
});

/** A hover hint over its child: 400 ms delay (from the provider), above when there is room. */
export function Hint({ text, children }: { text: ReactNode; children: ReactNode }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="hint" side="top" sideOffset={4} collisionPadding={4}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export interface ToolbarButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  label: string;
  hint?: string;
}

export function ToolbarButton({ label, hint, children, className, type = "button", ...rest }: ToolbarButtonProps) {
  const button = (
    <button type={type} aria-label={label} className={classNames("tb-btn", className)} {...rest}>
      <span className="tb-icon" aria-hidden="true">
        {children}
      </span>
      <span className="tb-label">{label}</span>
    </button>
  );
  return hint ? <Hint text={hint}>{button}</Hint> : button;
}

// A Field tells the TextInput inside it which id its label points at; the input reports back that
// it is there, so the label is only tied to an input that exists.
const FieldContext = createContext<{ id: string; claim: (on: boolean) => void } | null>(null);

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(
  function TextInput({ className, id, type = "text", ...rest }, ref) {
    const field = useContext(FieldContext);
    const claim = field?.claim;
    useLayoutEffect(() => {
      if (!claim || id) return;
      claim(true);
      return () => claim(false);
    }, [claim, id]);
    return (
      <input ref={ref} type={type} id={id ?? field?.id} className={classNames("text-input", className)} {...rest} />
    );
  },
);

export interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  children?: ReactNode;
}

/**
 * A labelled block. Not an HTML label around its content: a label would pass a click on any of
 * its parts to its first button. Only the label text is a label, tied to the TextInput inside.
 */
export function Field({ label, hint, children }: FieldProps) {
  const id = useId();
  const [inputs, setInputs] = useState(0);
  const [context] = useState(() => ({ id, claim: (on: boolean) => setInputs((n) => n + (on ? 1 : -1)) }));
  return (
    <div className="field">
      {inputs > 0 ? (
        <label className="field-label" htmlFor={id}>
          {label}
        </label>
      ) : (
        <span className="field-label">{label}</span>
      )}
      <FieldContext.Provider value={context}>{children}</FieldContext.Provider>
      {hint && <span className="field-hint">{hint}</span>}
    </div>
  );
}

export interface CheckBoxProps {
  checked: boolean | "indeterminate";
  onChange?: (checked: boolean) => void;
  label?: string;
  disabled?: boolean;
}

export function CheckBox({ checked, onChange, label, disabled }: CheckBoxProps) {
  return (
    <RadixCheckbox.Root
      className="checkbox"
      checked={checked}
      disabled={disabled}
      aria-label={label}
      onCheckedChange={(value) => onChange?.(value === true)}
      onClick={(event) => event.stopPropagation()}
    >
      <RadixCheckbox.Indicator className="checkbox-mark">
        {checked === "indeterminate" ? <Minus size={12} strokeWidth={3} /> : <Check size={12} strokeWidth={3} />}
      </RadixCheckbox.Indicator>
    </RadixCheckbox.Root>
  );
}

export interface SwitchRowProps {
  label: ReactNode;
  checked: boolean;
  onChange?: (checked: boolean) => void;
}

export function SwitchRow({ label, checked, onChange }: SwitchRowProps) {
  return (
    <label className="switch-row">
      <span className="switch-label">{label}</span>
      <RadixSwitch.Root className="switch" checked={checked} onCheckedChange={(v) => onChange?.(v)}>
        <RadixSwitch.Thumb className="switch-thumb" />
      </RadixSwitch.Root>
    </label>
  );
}

export type ProgressTone = "down" | "up" | "muted" | "danger";

export function ProgressBar({ value, tone = "down" }: { value: number | null | undefined; tone?: ProgressTone }) {
  const p = percent(value);
  const text = formatPercent(value);
  return (
    <div
      className="progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(p)}
    >
      <div className={classNames("progress-fill", `tone-${tone}`)} style={{ width: `${p}%` }} />
      <span className="progress-text tabular">{text}</span>
      {/* The same text again in the colour for the fill, shown only over the fill. */}
      <span className="progress-text on-fill tabular" aria-hidden="true" style={{ clipPath: `inset(0 ${100 - p}% 0 0)` }}>
        {text}
      </span>
    </div>
  );
}

export interface ModalProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  /** Extra classes of the panel. */
  className?: string;
}

// A press or focus inside the toast area is no press outside the dialog: closing a toast must not
// close the dialog under it.
function insideToasts(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("[data-sonner-toaster]") !== null;
}

export function Modal({ open, onOpenChange, title, description, children, footer, wide, className }: ModalProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="modal-overlay" />
        <Dialog.Content
          className={classNames("modal", wide && "modal-wide", className)}
          onOpenAutoFocus={(event) => {
            // A control marked data-autofocus takes the focus; otherwise the first one does.
            const target = (event.currentTarget as HTMLElement).querySelector<HTMLElement>("[data-autofocus]");
            if (target) {
              event.preventDefault();
              target.focus();
            }
          }}
          onPointerDownOutside={(event) => {
            if (insideToasts(event.target)) event.preventDefault();
          }}
          onFocusOutside={(event) => {
            if (insideToasts(event.target)) event.preventDefault();
          }}
        >
          <div className="modal-header">
            <div className="modal-titles">
              <Dialog.Title className="modal-title">{title}</Dialog.Title>
              {description ? (
                <Dialog.Description className="modal-description">{description}</Dialog.Description>
              ) : (
                <Dialog.Description className="visually-hidden">{title}</Dialog.Description>
              )}
            </div>
            <Dialog.Close className="modal-close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </div>
          <div className="modal-body">{children}</div>
          {footer && <div className="modal-footer">{footer}</div>}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The root's data-theme, else "system" (before the page has set it: the media query). */
function rootTheme(): "light" | "dark" | "system" {
  const t = document.documentElement.getAttribute("data-theme");
  return t === "light" || t === "dark" ? t : "system";
}

/** The page's toast area, in the page's own theme: it follows the root's data-theme too. */
export function PageToaster() {
  const [theme, setTheme] = useState(rootTheme);
  useEffect(() => {
    const observer = new MutationObserver(() => setTheme(rootTheme()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return <Toaster position="bottom-right" richColors closeButton theme={theme} />;
}
