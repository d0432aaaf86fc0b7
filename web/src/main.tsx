// First, so that the state is asked for before the modules below are evaluated.
import "./startup";
import { Page } from "./Page";
import { mountPage } from "./mount";

mountPage(<Page />);
