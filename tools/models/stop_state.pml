/* The request word of a thread record (interrupt_state), its interruption
 * event and its generation, against every interleaving of the routes that
 * change them:
 *   interrupter   thread::interrupt or a stop of the thread: sets bit 0
 *                 by one read-modify-write, then sets the event and
 *                 increments the generation.
 *   callback      the stop callback of the owner's interrupt_on_stop
 *                 scope: adds a claim (2) the same way, runs once, and only
 *                 if the scope has not removed it first.
 *   owner         inside the scope: interruption points (the generation,
 *                 then the word) and waits woken through the event, which
 *                 is auto-reset: the wake takes its set. A delivery takes
 *                 bit 0 alone (fetch_and); when that brought the word to 0
 *                 it remembers the generation it read before its take,
 *                 and resets nothing. A delivery by a wait that leaves a
 *                 claim in the word gives the set back. A wait woken with
 *                 the word 0 (a stale set: one that came after a look, or
 *                 that a point's delivery left) waits on, remembering the
 *                 generation when the word is still 0. Once the claim is
 *                 in, it waits twice more in the scope: each wait must end
 *                 with a delivery. The scope ends (its callback removed or
 *                 waited for) and gives its claim back the same way.
 *                 Then, with every interrupter done, a wait for each
 *                 request not yet consumed, and a last point.
 *
 * Checked: nothing is delivered that was not made; a claimed scope ends
 * every wait inside it (a wait that can never end is an invalid end
 * state); every interrupter's request is delivered, none is wiped (the
 * final wait would never end); and after the scope nothing of its claim is
 * left, nor hidden behind an equal generation.
 *
 * Broken on purpose:
 *   NO_HAND_BACK    a wait's delivery that leaves a claim does not give
 *                   the set back: the second wait inside the stopped
 *                   scope never ends.
 *   TAKE_ALL        a delivery takes the claims with bit 0: the second
 *                   wait inside the stopped scope never ends.
 */

#define INTERRUPTERS 2
#define LOOKS 2

byte word = 0;            /* bit 0 a request, bits 1.. twice the claims */
bit event = 0;
byte generation = 0;
byte seen = 0;            /* the owner's alone */
byte other_made = 0;      /* interrupters' read-modify-writes */
byte other_consumed = 0;  /* of them, made before the last take of bit 0 */
byte finished = 0;
bit registered = 1;       /* the scope's callback may still run */
bit started = 0;
bit claim_done = 0;       /* the callback has claimed and announced */

inline announce() {
    event = 1;
    generation++
}

proctype interrupter() {
    atomic { word = word | 1; other_made++ };
    announce();
    finished++
}

proctype callback() {
    atomic {
        if
        :: registered == 1 -> started = 1
        :: else -> skip
        fi
    };
    if
    :: started == 1 ->
        word = word + 2;
        announce();
        claim_done = 1
    :: else -> skip
    fi
}

/* The owner's locals g, was and pg are declared in owner: an inline is
 * expanded in place, more than once. */
inline settle() {
    seen = g
}

inline take() {
    g = generation;
#ifndef TAKE_ALL
    atomic { was = word; word = word & 254; if :: (was & 1) -> other_consumed = other_made :: else -> skip fi };
#else
    atomic { was = word; word = 0; if :: (was & 1) -> other_consumed = other_made :: else -> skip fi };
#endif
    if
    :: was == 1 -> settle()
#ifdef TAKE_ALL
    :: was > 1 -> settle()
#endif
    :: else -> skip
    fi;
    assert(was != 0)
}

/* The wake took the event's set. */
inline wake() {
    atomic { event == 1 -> event = 0 }
}

/* A wait woken through the event: delivers (giving the set back for a
 * claim that stays), or waits on past a stale set (here: returns
 * undelivered, to be waited again). */
inline woken() {
    if
    :: word != 0 ->
        take();
#ifndef NO_HAND_BACK
        if
        :: (was & 254) != 0 -> event = 1
        :: else -> skip
        fi;
#endif
        delivered = 1
    :: else ->
        g = generation;
        if
        :: word == 0 -> seen = g
        :: else -> skip
        fi
    fi
}

inline point() {
    pg = generation;
    if
    :: pg == seen -> skip
    :: else ->
        g = pg;
        if
        :: word != 0 -> take(); delivered = 1
        :: else -> seen = pg
        fi
    fi
}

/* Blocks until a wait ends with a delivery. */
inline wait_for_delivery() {
    delivered = 0;
    do
    :: delivered == 1 -> break
    :: else -> wake(); woken()
    od
}

proctype owner() {
    byte looks = 0;
    byte g, was, pg;
    bit delivered;
    bit level;
    do
    :: looks < LOOKS -> looks++;
        level = claim_done;
        delivered = 0;
        if
        :: point(); assert(level == 0 || delivered == 1)
        :: wake(); woken()
        fi
    :: looks == LOOKS -> break
    od;
    if
    :: claim_done == 1 -> wait_for_delivery(); wait_for_delivery()
    :: else -> skip
    fi;
    /* The scope ends: a callback not yet begun never runs, one begun is
     * waited for; a claim is given back. */
    atomic {
        if
        :: started == 0 -> registered = 0
        :: else -> skip
        fi
    };
    (started == 0 || claim_done == 1);
    if
    :: claim_done == 1 ->
        g = generation;
        atomic { was = word; word = word - 2 };
        if
        :: was == 2 -> settle()
        :: else -> skip
        fi
    :: else -> skip
    fi;
    finished == INTERRUPTERS;
    /* The inline check may answer "nothing" only when nothing is there. */
    pg = generation;
    assert(pg != seen || word == 0);
    if
    :: other_consumed < other_made -> wait_for_delivery()
    :: else -> skip
    fi;
    assert(other_consumed == other_made);
    assert(word == 0)
}

init {
    atomic {
        byte k = 0;
        do
        :: k < INTERRUPTERS -> run interrupter(); k++
        :: else -> break
        od;
        run callback();
        run owner()
    }
}
