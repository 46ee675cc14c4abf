/* A join parked on the joiner's sleeper (tavrin/platform/posix/sleeper.cpp,
 * watched_thread): the joiner links its sleeper on the joined thread's
 * object, then parks watching the thread's end and its interruption
 * event; the ending thread stores the end into the object's word, then
 * loads the object's count of linked sleepers and, when there are any,
 * pokes each one linked under the object's lock; a requester sets the
 * interruption event and pokes.
 *
 * word = parked * 2 + poked (no posts: none is made for a join). Every
 * change of the word, the end's store and the link's count are seq_cst;
 * here each is one step, the lock's sections atomic blocks. A poke sets
 * bit 0 and wakes when the old value had parked and not poked. The
 * joiner moves parked in, takes the poke bit out (and looks again) or
 * else looks at the end, then at the event; with neither it enters the
 * kernel only while the word still holds the value it saw, and stays
 * asleep until a wake. A request ends the park (consumed, as a delivery
 * does) and the joiner parks again, as a later join would.
 *
 * Checked: the join ends once the thread has ended, and never asleep
 * (an end state with the joiner asleep after the end is an error).
 *
 * Built with -DLINK_LATE the joiner links only after its first look at
 * the end; with -DLOAD_FIRST the ending thread loads the link count
 * before it stores the end. The checker must find the joiner asleep
 * after the end in both (tools/check-models expects it to).
 */

byte word = 0;
bit asleep = 0;
bit event = 0;
bit ended = 0;
byte linked = 0;   /* the object's count of linked sleepers */
bit joined = 0;

inline poke() {
    atomic {
        old = word; word = word | 1;
        if
        :: (old & 3) == 2 -> asleep = 0
        :: else -> skip
        fi
    }
}

proctype ender() {
    byte old;
    byte seen_links;
#ifdef LOAD_FIRST
    seen_links = linked;
    ended = 1;
#else
    ended = 1;
    seen_links = linked;
#endif
    if
    :: seen_links > 0 ->
        atomic {   /* under the object's lock: the sleepers linked now */
            if
            :: linked > 0 ->
                old = word; word = word | 1;
                if
                :: (old & 3) == 2 -> asleep = 0
                :: else -> skip
                fi
            :: else -> skip
            fi
        }
    :: else -> skip
    fi
}

proctype requester() {
    byte old;
    event = 1;
    poke()
}

proctype joiner() {
    byte seen;
    bit first = 1;
#ifndef LINK_LATE
    linked++;
#endif
    do
    :: joined == 1 -> break
    :: else ->
        atomic { word = word | 2; seen = word };
        if
        :: (seen & 1) == 1 -> word = word & 254   /* and look again */
        :: else ->
            if
            :: ended == 1 -> word = word & 253; joined = 1
            :: ended == 0 && event == 1 -> word = word & 253; event = 0
            :: else ->
#ifdef LINK_LATE
                if
                :: first == 1 -> linked++; first = 0
                :: else -> skip
                fi;
#endif
                atomic {
                    if
                    :: word == seen -> asleep = 1
                    :: else -> skip
                    fi
                };
                (asleep == 0)   /* woken, or the word had moved */
            fi
        fi
    od;
    linked--   /* under the object's lock */
}

init {
    atomic {
        run ender();
        run requester();
        run joiner()
    }
}
