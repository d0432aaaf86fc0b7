import { Page } from "./Page";
import { mountPage } from "./mount";

mountPage(<Page />);
