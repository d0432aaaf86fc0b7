// The page's first import (main.tsx): runs before React and the views are evaluated.
import { askFirstState } from "./firstState";

askFirstState();
