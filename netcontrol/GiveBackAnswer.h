// What the answer to one give-back step says of what the step was to take
// back. Only kGone lets the connection's record drop it: "given back" comes
// from the answer, never from the step having run. A look-up that failed is
// kept apart from a refusal for the lines that tell it, but both count as
// staying: a later give-back (or the next start) tries again.
#pragma once

enum class GiveBackAnswer {
    kGone,         // done, or the kernel or helper said none of ours was there
    kStays,        // refused, or done only in part: something of ours stays
    kNotAnswered,  // what would tell was not answered (a failed look-up): ours may be there
};

inline bool IsGone(GiveBackAnswer answer) { return answer == GiveBackAnswer::kGone; }

// Two answers for one thing: gone only when both say so; a refusal
// outweighs a missing answer.
inline GiveBackAnswer BothAnswers(GiveBackAnswer a, GiveBackAnswer b) {
    if (a == GiveBackAnswer::kStays || b == GiveBackAnswer::kStays) return GiveBackAnswer::kStays;
    if (a == GiveBackAnswer::kNotAnswered || b == GiveBackAnswer::kNotAnswered)
        return GiveBackAnswer::kNotAnswered;
    return GiveBackAnswer::kGone;
}

// The answer of a kernel's delete (0 or -errno): done, or no such thing
// (the errno the kernel answers that with), is gone.
inline GiveBackAnswer DeleteAnswer(int rc, int noSuchThing) {
    return rc == 0 || rc == -noSuchThing ? GiveBackAnswer::kGone : GiveBackAnswer::kStays;
}
