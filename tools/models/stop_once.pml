/* The sticky stop of a thread record (stop_word) against every
 * interleaving of its routes:
 *   object      thread::request_stop: with a state installed, the source's
 *               own compare-and-set (its callback runs on the caller when
 *               that made the stop: it posts unless bit B or bit I is set);
 *               without one, the compare-and-set of bit B, whose winner
 *               posts unless bit I is set. False when B was found (also
 *               beside an installed state, which it stops first).
 *   copy        request_stop on a copy of the source: the source's
 *               compare-and-set alone; only once a state was handed out.
 *   installer   the first ask for the token: installs the state by
 *               compare-exchange from null, keeping the bits; with B set
 *               it stops the source (its callback posts nothing) before it
 *               hands the state out. A state found with B is stopped too.
 *   interrupter thread::interrupt, run or not: sets bit I, requests the
 *               stop as the object does, then posts once of its own.
 *
 * Checked: at most one route says it made the stop, exactly one when no
 * interrupt ran; a route that says false finds every handed-out token
 * stopped; once everything finished the source of an installed state is
 * stopped; and the stop posted exactly once beside the interrupter's own
 * post (none of its own when the interrupter said it posts).
 *
 * Broken on purpose:
 *   SEPARATE_BIT  the object sets bit B by fetch_or whatever is installed
 *                 and answers from that bit, and stops the source after it:
 *                 the copy's compare-and-set on the source answers true
 *                 too, and a false answer can come before the source says
 *                 stop.
 */

bit addr = 0;       /* a state is installed */
bit B = 0;
bit I = 0;
bit src = 0;        /* the source's own state: stop requested */
bit handed = 0;     /* a token of the state was handed out */
byte trues = 0;
byte stop_posts = 0;
byte own_posts = 0;
bit interrupted = 0;  /* the interrupter ran */
byte done = 0;

/* The source's compare-and-set and, when it made the stop, its callback on
 * the caller. Locals made, fb of the caller. */
inline source_request() {
    atomic { made = 1 - src; src = 1 };
    if
    :: made == 1 ->
        atomic { fb = B | I };
        if
        :: fb == 0 -> stop_posts++
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* request_stop_once; the answer in `answer`. */
inline request_once() {
    do
    :: atomic { wa = addr; wb = B; wi = I };
        if
        :: wa == 1 ->
            source_request();
            answer = made & (1 - wb);
            break
        :: wa == 0 && wb == 1 -> answer = 0; break
        :: else ->
            atomic {
                if
                :: addr == 0 && B == 0 && I == wi -> B = 1; cas = 1
                :: else -> cas = 0
                fi
            };
            if
            :: cas == 1 ->
                if
                :: wi == 0 -> stop_posts++
                :: else -> skip
                fi;
                answer = 1;
                break
            :: else -> skip
            fi
        fi
    od
}

proctype object() {
    bit wa, wb, wi, made, fb, cas, answer;
#ifndef SEPARATE_BIT
    request_once();
#else
    atomic { wb = B; B = 1; wa = addr };
    if
    :: wb == 1 -> answer = 0
    :: else ->
        if
        :: wa == 1 -> atomic { src = 1 }
        :: else -> skip
        fi;
        stop_posts++;
        answer = 1
    fi;
#endif
    if
    :: answer == 1 -> trues++
    :: else -> assert(handed == 0 || src == 1)
    fi;
    done++
}

proctype copy() {
    bit made, fb, go;
    atomic {
        if
        :: handed == 1 -> go = 1
        :: else -> skip
        fi
    };
    if
    :: go == 1 ->
        source_request();
        if
        :: made == 1 -> trues++
        :: else -> assert(src == 1)
        fi
    :: else -> skip
    fi;
    done++
}

proctype installer() {
    bit wb, wi, made, fb, cas;
    do
    :: atomic { cas = addr; wb = B; wi = I };
        if
        :: cas == 1 ->
            if
            :: wb == 1 -> source_request()
            :: else -> skip
            fi;
            break
        :: else ->
            atomic {
                if
                :: addr == 0 && B == wb && I == wi -> addr = 1; cas = 1
                :: else -> cas = 0
                fi
            };
            if
            :: cas == 1 ->
                if
                :: wb == 1 -> source_request()
                :: else -> skip
                fi;
                break
            :: else -> skip
            fi
        fi
    od;
    handed = 1;
    done++
}

proctype interrupter() {
    bit wa, wb, wi, made, fb, cas, answer;
    if
    :: interrupted = 1;
        I = 1;
        request_once();
        own_posts++
    :: skip
    fi;
    done++
}

init {
    atomic {
        run object();
        run copy();
        run installer();
        run interrupter()
    };
    done == 4;
    assert(trues <= 1);
    assert(interrupted == 1 || trues == 1);
    assert(addr == 0 || src == 1);
    assert(stop_posts + own_posts >= 1);
    assert(stop_posts <= 1);
    assert(interrupted == 1 || stop_posts == 1)
}
