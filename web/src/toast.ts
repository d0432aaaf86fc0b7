// The toast calls every view uses: success, error and info with a text.
import { toast as sonner } from "sonner";

export const toast = {
  success: (text: string) => sonner.success(text),
  error: (text: string) => sonner.error(text),
  info: (text: string) => sonner.info(text),
};
