// The disc token of save-state slot file names.
#pragma once

// n <= 0 clears the token; otherwise it becomes "_disc<n>".
void savestate_set_disc_token(int n);
