// The memory cards' failed writes, told to the player: the run's first failed
// card write once while the game runs, and at the end every card still
// holding changes its file does not, which makes the run a failed one.
#pragma once

// Called every frame: the run's first failed card write is said once, as the
// warning "Memory Card Not Saved" naming the card file and the cause.
void shell_card_notice_check();
// After the shutdown's card flush: every card still holding changes its file
// does not is named in one such warning, shown in a box only when `box`
// (always written to standard error); true when there was one. The end is
// looked at once a run: a second call answers as the first did.
bool shell_card_notice_at_exit(bool box);
void shell_card_notice_reset_for_tests();
