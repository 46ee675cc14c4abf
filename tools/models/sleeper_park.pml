/* A thread's sleeper (tavrin/platform/internal/sleeper.hpp, the posix
 * backend): the owner parks on one word, posters post to it, and a
 * requester sets the owner's interruption event and pokes it.
 *
 * word = posts * 4 + parked * 2 + poked. Every change of it is one
 * read-modify-write (an atomic block here; seq_cst in the code). The
 * owner's look takes a post (posts - 1, parked out), or else moves parked
 * in; when it watches the event it then takes the poke bit out (and looks
 * again) or, with no poke bit, looks at the event: set, it takes parked
 * out and ends (unless a post came, which it takes instead, the event's
 * set given back) and consumes the request, as a delivery does.
 * Otherwise it enters the kernel only while the word still holds the
 * value it saw (the futex's compare, atomic with the sleep) and stays
 * asleep until a wake. A wake with nobody asleep is nothing. A post adds 4 and wakes when the old value had
 * parked; a request sets the event, then sets bit 0 and wakes when the old
 * value had parked and not poked. A park with a limit may give up at any
 * moment once asleep; it then takes out parked, unless a post came, which
 * it takes instead. The owner parks again and again, each time watching
 * or not and with a limit or not as it likes, until it took every post
 * and, once it watched, the request.
 *
 * Checked: every post is taken exactly once and no post or request is
 * lost (an end state with the owner asleep while a post is counted, or
 * asleep watching while the event is set, is an error).
 *
 * Built with -DLOAD_FIRST a post reads parked before it adds its count, in
 * a step of its own; the checker must then find the owner asleep with a
 * post counted (tools/check-models expects it to).
 */

#define POSTERS 2

byte word = 0;
bit asleep = 0;      /* the owner is inside the kernel's sleep */
bit event = 0;       /* the interruption event, auto-reset: the look takes its set */
byte taken = 0;      /* posts the owner took */
bit delivered = 0;

proctype poster() {
    byte old;
#ifdef LOAD_FIRST
    old = word;
    word = word + 4;
#else
    atomic { old = word; word = word + 4 };
#endif
    if
    :: (old & 2) == 2 -> asleep = 0
    :: else -> skip
    fi
}

proctype requester() {
    byte old;
    event = 1;
    atomic { old = word; word = word | 1 };
    if
    :: (old & 3) == 2 -> asleep = 0
    :: else -> skip
    fi
}

proctype owner() {
    byte seen;
    bit watch;
    bit limited;
    bit done;
    do
    :: taken == POSTERS && delivered == 1 -> break
    :: else ->
        if
        :: watch = 1
        :: delivered == 0 -> watch = 1   /* a request must end some park */
        :: taken < POSTERS -> watch = 0
        fi;
        if
        :: limited = 1
        :: limited = 0
        fi;
        done = 0;
        do
        :: done == 1 -> break
        :: else ->
            atomic {
                if
                :: word >= 4 -> word = (word - 4) & 253; taken++; done = 1
                :: else -> word = word | 2; seen = word
                fi
            };
            if
            :: done == 1 -> skip
            :: watch == 1 && (seen & 1) == 1 ->
                atomic { word = word & 254; seen = word }   /* and look again */
            :: else ->
                if
                :: watch == 1 && event == 1 ->
                    atomic {
                        if
                        :: word >= 4 -> word = (word - 4) & 253; taken++
                        :: else -> word = word & 253; event = 0; delivered = 1
                        fi
                    };
                    done = 1
                :: else ->
                    atomic {
                        if
                        :: word == seen -> asleep = 1
                        :: else -> skip
                        fi
                    };
                    if
                    :: asleep == 0 -> skip   /* woken, or the word had moved */
                    :: atomic { limited == 1 && asleep == 1 -> asleep = 0 };   /* the limit passed */
                        atomic {
                            if
                            :: word >= 4 -> word = (word - 4) & 253; taken++
                            :: else -> word = word & 253
                            fi
                        };
                        done = 1
                    fi
                fi
            fi
        od
    od;
    assert(word < 4 && event == 0)
}

init {
    atomic {
        byte k = 0;
        do
        :: k < POSTERS -> run poster(); k++
        :: else -> break
        od;
        run requester();
        run owner()
    }
}
