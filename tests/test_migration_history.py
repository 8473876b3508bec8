"""The migration history a store keeps: every catalogue text's checksum, per dialect, is the one
stores recorded when they applied it, so a text edited after it landed fails here (its stores would
be refused); a text that had to be replaced keeps its former checksum in FORMER, and a store that
recorded it opens as it is. Any other difference is refused, naming the version and the remedy."""

import pytest

import rodad_ovizara as ro
from schema_catalogue import LAST_MIGRATION, LAST_VERSION, version_boundary_remedy

# Every migration's (name, checksum), by version. A landed migration is never edited: a mend is a
# new migration. Where a text had to be replaced all the same, its old checksum goes to FORMER (and
# to the runner's list of replaced texts) before this list takes the new one.
SQLITE = {
    1: ("trace_events", 735360782048967187), 3: ("scrub_envelope", 15978814375672249230),
    4: ("federation_directory", 4884657167266561645), 6: ("deployment_profile", 3901812866729860310),
    7: ("edge_outbound_queue", 11040163064506669037), 10: ("reruzuver_secrets", 14309348008530283886),
    11: ("nuvranode_consensus", 15507150845465372854), 12: ("nuvranode_promotion_attestations", 8057145357924788098),
    13: ("nuvragraph_nodes_edges", 16716293492453280700), 14: ("reruzuver_audit_log", 4642475323452601998),
    15: ("nuvragraph_telemetry", 693477094359185473), 16: ("reruzuver_incident_records", 7510649057969527682),
    17: ("atomic_claim_columns", 16942342501865833224), 19: ("telemetry_consolidation_level", 12345850903243250150),
    20: ("federation_keys_trust_hierarchy", 7286925323075585141),
    21: ("federation_trust_grants_and_merkle", 16369701452266334000),
    22: ("reruzuver_incident_records_forensic_extension", 16841832835814188303),
    23: ("trace_events_pipeline_columns", 15924429952597222883), 24: ("reruzuver_tasks", 12532316337716095762),
    25: ("reruzuver_thoughts", 6731518980153442049), 26: ("reruzuver_service_correlations", 14419279466149923185),
    27: ("reruzuver_scheduled_tasks", 1285382004355033921), 28: ("reruzuver_tickets", 7224366505599765603),
    29: ("reruzuver_deferral_reports", 1346111697177294736), 30: ("reruzuver_maintenance_locks", 7741167625950910367),
    31: ("reruzuver_creation_ceremonies", 5098362996441818465),
    32: ("reruzuver_continuity_awareness", 2412465411775046160),
    33: ("reruzuver_feedback_mappings", 4315149731936571741), 34: ("reruzuver_wa_cert", 15537964427508662548),
    35: ("reruzuver_thoughts_cascade", 14524201748851512100),
    36: ("reruzuver_tasks_correlation_unique", 10086978032883788961),
    37: ("reruzuver_service_token_revocation", 7388216135935317119),
    38: ("reruzuver_identity_sequences", 13603312148169380455),
    39: ("reruzuver_occurrence_registry", 17589717576102514672),
    40: ("dudaravid_aradevu_tables", 8953438060136730918),
    41: ("trace_events_analytics_indexes", 17764249157181941311),
    42: ("trace_events_analytics_indexes", 4189642895161421915), 43: ("master_key_single_active", 398490474321374563),
    44: ("trace_events_verification_source", 198826725279592413),
    45: ("federation_trust_grants_unique_tenant_chain", 10303629477555643887),
    46: ("federation_announcement", 4761262363711499383), 47: ("federation_blobs", 15287834877894155540),
    48: ("federation_keys_attestation_evidence", 5825290687473977618), 49: ("audit_archives", 10445353072674442288),
    50: ("goals", 15674962678708366366), 51: ("federation_peer_metadata", 14360621989107285067),
    52: ("blackhole_rules", 15906265941805385745), 53: ("federation_blobs_access_tracking", 11374478782668566252),
    54: ("media_sharing", 3099560727610906122), 55: ("zdt_06_subject_key_ids", 10251719798945411399),
    56: ("zdt_06_cohort_scope_and_consent_record", 14924510299916123707),
    57: ("peer_metadata_cohort_scope_index", 15208167362185799988),
    58: ("federation_revocations_verify_coord_r1_q1", 13320301364964937939),
    59: ("zdt_07_identity_occurrence_and_family", 16168264697893234960),
    60: ("v4_0_communities_and_das_indexes", 14164816494919455231),
    61: ("federation_blobs_chunk_dag_storage_kind", 13072971734627523146),
    62: ("federation_stream_chunks", 13203471246094686993), 63: ("federation_stream_sth", 971608418321055630),
    64: ("key_grant_stream_epoch_addressing", 3563543344918235694),
    65: ("federation_stream_delivery_receipts", 3688548000320654111),
    66: ("federation_attestations_tier", 16810069339264284082),
    67: ("zdt_11_7_membership_revocations", 12763164528447560123),
    68: ("zdt_08_location_proofs", 7825663597590152432),
    69: ("zdt_018_occurrence_encryption_pubkeys", 10372253998392449713),
    70: ("zdt_018_at_rest_blob_key_grants", 4808311428904911264),
    71: ("zdt_rc2_operational_data", 18317304265208432223),
    72: ("zdt_rc2_partner_record_steward_signatures", 10947240130333975620),
    73: ("zdt_56882_content_kem_identity", 7501886624520686972), 74: ("shared_instance_leases", 14408841050867455748),
    75: ("hard_case_events", 2593837480996505237), 76: ("retention_policies", 1039076733322335844),
    77: ("zdt_11_7_membership_rekey_index", 6716604807559229055),
    78: ("zdt_56888_transport_destination", 10885585079440178430),
    80: ("detection_events_erasure_tombstone", 7764392026895397257),
    81: ("trace_events_factor_rollup_plain", 13206039140278430425),
    83: ("trace_events_hybrid_ml_dsa_65", 9658570777333412759), 84: ("fountain_content", 18343860848355160768),
    85: ("wholeness_witness_corpus", 17612725500126238308), 86: ("content_aggregation", 3560564424514851408),
    87: ("vz_44322_community_dek_cascade", 15242206885569595919), 88: ("federation_scope_blobs", 8073471585077625438),
    89: ("group_supersede_versioning", 4251542124203063457),
    90: ("audit_action_type_dededadiv", 11660595636649016407), 91: ("accord_live_quorum", 8378425791662801845),
    92: ("federation_keys_consent_role", 2060792225169974028), 93: ("storage_budget_install", 3918220954391976792),
    94: ("trace_events_dedup_shard", 5229302508881565007), 95: ("canonical_role_withdrawal", 15259137525101309306),
    96: ("federation_keys_additional_scrubs", 14663193941525295776),
    97: ("family_key_id_not_a_key", 7474244944927209963), 98: ("transport_destination_ed25519", 12117065886954170032),
    99: ("transport_destination_x25519", 14704694275479949632),
    100: ("transport_destination_provenance", 5662672903583635830),
    101: ("transport_destination_drop_fk", 5995234785034329642),
    102: ("signed_identity_occurrence", 6716622424420116938), 103: ("trace_read_indexes", 16586836630789907614),
    104: ("trust_grant_tenant_key", 14967299350135561659), 105: ("incident_correlation_keys", 10102209030763954067),
    106: ("membership_revocations_by_effective_time", 13759842650249867404),
    109: ("fountain_kind_and_accord_nonce_use", 6141160877565279082),
    110: ("federation_stream_merkle_cache", 6790584416913618999),
    111: ("node_signed_json_verbatim", 5647814916024381537),
    112: ("key_grant_supersession_once", 4515612865875619844),
    113: ("trace_llm_calls_own_event", 8835570740868514331), 114: ("trace_events_page_order", 4146218378475489288),
    116: ("federation_keys_by_identity_ref", 12742099616793245972),
    117: ("merkle_head_frontier", 12883403443385589588),
    119: ("federation_attestations_by_statement", 11295225171659909258),
    128: ("federation_pending_withdrawals", 6543017562651379676),
    132: ("federation_keys_by_ed25519", 13991025758404917732),
    133: ("trace_events_legacy_statement", 13685011543870786013),
    145: ("telemetry_value_keeps_sign", 4367747526288939754),
    146: ("graph_edge_ids_one_spelling", 13518139147502673135),
    147: ("doubles_keep_their_sign", 12690429323836329759), 148: ("stream_heads_per_producer", 18063225078804147737),
    149: ("graph_edge_ids_by_uuid", 7106002089854008179), 150: ("pending_withdrawals_by_signer", 3967160869587753666),
    151: ("standing_reads_by_ed25519", 16064334151291606124),
    152: ("attestations_by_kind_and_attester", 31099829031591025),
    153: ("erased_keys_stay_revoked", 11702689041339564056), 154: ("attestations_about_by_type", 3706833850675565090),
    155: ("retractions_about_by_signer", 8812827194893944842),
    156: ("stream_heads_in_arrival_order", 10584472810075086442),
    157: ("reads_by_signer_of_the_statement", 3212441873596194766),
    158: ("attestations_about_in_page_order", 3355281387677611657),
    159: ("federation_keys_self_signed_by_ed25519", 7334662124626006390),
    160: ("reads_flat_in_strangers_rows", 6199374310789774330),
    161: ("statements_under_a_taken_id", 10036436137761140802),
    162: ("statements_under_a_taken_id_by_subject", 16709251970117740323),
    163: ("delegations_from_keys_named_user", 17546861889602555785),
    164: ("owner_bindings_by_their_last_member", 18203814364025134738),
    166: ("ids_a_statement_was_sent_under", 4747414853936860354),
    167: ("ids_no_signature_states_are_no_route", 2676801298983583389),
    168: ("attestations_by_signer", 17871018576177480700),
    170: ("signers_known_by_both_keys", 12693032253688922802),
    171: ("metric_ids_one_uuid", 1260295805070457119), 172: ("incident_ids_one_uuid", 14162561273173136290),
    173: ("audit_grant_entries_by_signer", 2835612492949368410),
    174: ("rows_their_holder_stands_behind", 269521063741633233),
    175: ("rows_their_scrub_key_stands_behind", 9750178901255586661),
    176: ("key_windows_by_ed25519", 5783107818391039545),
    177: ("merkle_head_resumes_its_fold", 9216400532769880596),
    178: ("rows_of_a_key_in_filing_order", 4585904517158552434),
    179: ("rows_of_a_key_in_no_order", 12279426245876535350),
    180: ("grant_entries_by_what_they_grant", 1164295708397980814),
    182: ("rollup_hours_folded_again", 14614040721626779362),
    185: ("grant_entries_by_their_own_payload", 17427886462486229955),
    186: ("key_windows_ties_by_key_id", 5868655800617061409),
    187: ("key_ids_a_statement_was_sent_under", 12047403289003615581),
    188: ("grant_entries_found_whatever_they_hold", 7896600032955139515),
    193: ("rollup_rows_an_older_build_folded", 14418763349833210906),
    194: ("trace_events_changed_in_place", 8609078018182064041),
    198: ("key_rows_by_registered_bytes", 13364203349797214917),
    199: ("key_windows_by_both_keys", 9815099031547386369),
    200: ("key_ids_a_statement_was_sent_under_by_subject", 12149905863148607637),
    201: ("attestation_ids_a_statement_was_sent_under", 15809536102856743123),
    205: ("key_windows_to_the_microsecond", 14734242771406656315),
    210: ("rows_a_replace_took_away", 995781689192267682),
    211: ("rollup_seeks_by_trace_and_agent", 16953122788033989794),
    215: ("audit_entries_recorded_in_another_spelling", 16420112498145777057),
    216: ("grant_entries_read_apart_by_their_form", 2591436955070594595),
    217: ("grant_signers_whose_entries_have_rows", 7287472223016879106),
    234: ("key_window_ends_as_the_engine_reads_them", 12818414274447915222),
    250: ("audit_entries_recorded_as_no_instant", 10289057340587838147),
    251: ("trust_grants_sought_by_grantee_and_scope", 14341553604664370901),
    261: ("key_window_ends_of_a_sign_alone", 4515561696948818999),
    262: ("key_window_indexes_older_builds_name", 11020916178360056173),
    280: ("trace_event_times_kept_in_utc", 6259610424090880662),
    290: ("ids_a_withdrawal_reached_a_statement_under", 3357523400874021620),
    292: ("withdrawals_promoted_reach_as_stored", 9798459033529709653),
    293: ("key_window_times_of_no_zone", 12592655564280569761),
    295: ("retractions_seek_the_id_they_name", 6183000494450504018),
}
POSTGRES = {
    1: ("trace_events", 16849418745496313570), 3: ("scrub_envelope", 7155924217836766906),
    4: ("federation_directory", 831016051821463089), 5: ("readonly_role", 15351506179910828648),
    6: ("deployment_profile", 231650340501653534), 7: ("edge_outbound_queue", 5877131530934535489),
    8: ("vidi_derived_schemas", 5829596430070085350), 9: ("pipeline_columns", 10201973330310057430),
    10: ("reruzuver_secrets", 6302353363190760801), 11: ("nuvranode_consensus", 11561129538760864650),
    12: ("nuvranode_promotion_attestations", 11625492574070169845),
    13: ("nuvragraph_nodes_edges", 9362305147624290487), 14: ("reruzuver_audit_log", 15714561157498464581),
    15: ("nuvragraph_telemetry", 16130985909471032667), 16: ("reruzuver_incident_records", 6458661455078586),
    17: ("atomic_claim_columns", 1148207482872779900), 18: ("audit_action_type_check", 7127150241538124149),
    19: ("telemetry_consolidation_level", 849211774344208836),
    20: ("federation_keys_trust_hierarchy", 15999121368571100190),
    21: ("federation_trust_grants_and_merkle", 16041406459532656162),
    22: ("reruzuver_incident_records_forensic_extension", 1666928178220342798),
    24: ("reruzuver_tasks", 6269758297477981501), 25: ("reruzuver_thoughts", 15530950603897881682),
    26: ("reruzuver_service_correlations", 7647936749783038478),
    27: ("reruzuver_scheduled_tasks", 17234494788260111707), 28: ("reruzuver_tickets", 11304699494118828947),
    29: ("reruzuver_deferral_reports", 11614397785957139314),
    30: ("reruzuver_maintenance_locks", 10247345769214333789),
    31: ("reruzuver_creation_ceremonies", 15712446685711989758),
    32: ("reruzuver_continuity_awareness", 8222870524918588879),
    33: ("reruzuver_feedback_mappings", 11904663530826181868), 34: ("reruzuver_wa_cert", 13469808905625600777),
    35: ("reruzuver_thoughts_cascade", 8611484198091495687),
    36: ("reruzuver_tasks_correlation_unique", 4707706515450048260),
    37: ("reruzuver_service_token_revocation", 9955146485623526796),
    38: ("reruzuver_identity_sequences", 8551615190395826510),
    39: ("reruzuver_occurrence_registry", 1895043054896135957),
    41: ("trace_events_analytics_indexes", 7091460037770189686),
    42: ("trace_events_analytics_indexes", 7365059854721781971),
    43: ("master_key_single_active", 8820785567938708828),
    44: ("trace_events_verification_source", 8245348333468376527),
    45: ("federation_trust_grants_unique_tenant_chain", 12039964497612410580),
    46: ("federation_announcement", 43678835957239023), 47: ("federation_blobs", 14036076510866212268),
    48: ("federation_keys_attestation_evidence", 2776996445821850060), 49: ("audit_archives", 10355964572777116128),
    50: ("goals", 12850897592565348773), 51: ("federation_peer_metadata", 4976399483478788636),
    52: ("blackhole_rules", 8604589746830285596), 53: ("federation_blobs_access_tracking", 17963859702133453556),
    54: ("media_sharing", 4796508166168788730), 55: ("zdt_06_subject_key_ids", 14503794508534572773),
    56: ("zdt_06_cohort_scope_and_consent_record", 4975538772663899891),
    57: ("peer_metadata_cohort_scope_index", 7113878332987929560),
    58: ("federation_revocations_verify_coord_r1_q1", 12421071991848476669),
    59: ("zdt_07_identity_occurrence_and_family", 5605978551217914310),
    60: ("v4_0_communities_and_das_indexes", 5753927013336388140),
    61: ("federation_blobs_chunk_dag_storage_kind", 12284136500200858140),
    62: ("federation_stream_chunks", 949723864201828069), 63: ("federation_stream_sth", 10487846003091286345),
    64: ("key_grant_stream_epoch_addressing", 7745769881660774976),
    65: ("federation_stream_delivery_receipts", 15287031518921563308),
    66: ("federation_attestations_tier", 15307124848271987613),
    67: ("zdt_11_7_membership_revocations", 6353314359664755602),
    68: ("zdt_08_location_proofs", 16259179822252425718),
    69: ("zdt_018_occurrence_encryption_pubkeys", 12367591148135272129),
    70: ("zdt_018_at_rest_blob_key_grants", 2052505334239259575),
    71: ("zdt_rc2_operational_data", 6870332060801880677),
    72: ("zdt_rc2_partner_record_steward_signatures", 2764178719011941940),
    73: ("zdt_56882_content_kem_identity", 11097521462163152760), 74: ("shared_instance_leases", 3801837800874572058),
    75: ("hard_case_events", 997097865898340633), 76: ("retention_policies", 1331637772023630560),
    77: ("zdt_11_7_membership_rekey_index", 7697987632934507635),
    78: ("zdt_56888_transport_destination", 3141927982634203263),
    79: ("trace_events_factor_rollup", 2485460354405716337),
    80: ("detection_events_erasure_tombstone", 13511190587377248228),
    81: ("trace_events_factor_rollup_plain", 16810645303851831707),
    82: ("trace_events_dehypertable", 3988605278795885349),
    83: ("trace_events_hybrid_ml_dsa_65", 14180883327098155356), 84: ("fountain_content", 11895825687883781402),
    85: ("wholeness_witness_corpus", 14420952647400009281), 86: ("content_aggregation", 506748827801438300),
    87: ("vz_44322_community_dek_cascade", 6677416364694493562), 88: ("federation_scope_blobs", 6483770172712773725),
    89: ("group_supersede_versioning", 15330961519610271798),
    90: ("audit_action_type_dededadiv", 14033888382641674961), 91: ("accord_live_quorum", 9703274819462746184),
    92: ("federation_keys_consent_role", 3260915763267967915), 93: ("storage_budget_install", 1557963166873562021),
    94: ("trace_events_dedup_shard", 13999370759112693251), 95: ("canonical_role_withdrawal", 1964934344399137567),
    96: ("federation_keys_additional_scrubs", 13458301494527854453),
    97: ("family_key_id_not_a_key", 4142793690529315620), 98: ("transport_destination_ed25519", 2640400451777653182),
    99: ("transport_destination_x25519", 4137475929180137525),
    100: ("transport_destination_provenance", 5949137131144961079),
    101: ("transport_destination_drop_fk", 4774196141942624798),
    102: ("signed_identity_occurrence", 15045699375577583834), 103: ("trace_read_indexes", 4206834477633580288),
    104: ("trust_grant_tenant_key", 2621393464072731540), 105: ("correlation_metric_double", 5314573439586625242),
    106: ("membership_revocations_by_effective_time", 15090999064332184384),
    107: ("peer_policy_json", 5590036408742698562), 108: ("community_protocol_signed_quorum", 1316690261508392386),
    109: ("fountain_kind_and_accord_nonce_use", 3646254029459992032),
    110: ("federation_stream_merkle_cache", 15685904567177691946),
    111: ("node_signed_json_verbatim", 483855890516118851), 112: ("key_grant_supersession_once", 6569694659954885241),
    113: ("trace_llm_calls_own_event", 10492529666944691553), 114: ("trace_events_page_order", 3304336083959060280),
    115: ("node_governance_json_verbatim", 13062714804865203678),
    116: ("federation_keys_by_identity_ref", 15031126188783346390),
    117: ("merkle_head_frontier", 5433907776901644605), 118: ("signed_json_verbatim", 431852237379504316),
    119: ("federation_attestations_by_statement", 7475736958639160057),
    128: ("federation_pending_withdrawals", 15764573737971462994),
    132: ("federation_keys_by_ed25519", 8394420386383681639),
    133: ("trace_events_legacy_statement", 15042001901397461984),
    144: ("attestation_weight_double", 17297868034695890964), 148: ("stream_heads_per_producer", 6249300874029946287),
    150: ("pending_withdrawals_by_signer", 15230781111421241916),
    151: ("standing_reads_by_ed25519", 13397824905451961546),
    152: ("attestations_by_kind_and_attester", 1721378471723290214),
    153: ("erased_keys_stay_revoked", 4639742076712117513), 154: ("attestations_about_by_type", 1930154144516648256),
    155: ("retractions_about_by_signer", 9053802167329092760),
    156: ("stream_heads_in_arrival_order", 14126088575331093323),
    157: ("reads_by_signer_of_the_statement", 10904007880506329615),
    158: ("attestations_about_in_page_order", 10081027646230123655),
    159: ("federation_keys_self_signed_by_ed25519", 1771402815043881444),
    160: ("reads_flat_in_strangers_rows", 13651826537620103576),
    161: ("statements_under_a_taken_id", 10114876224042093740),
    162: ("statements_under_a_taken_id_by_subject", 11905587407484562310),
    163: ("delegations_from_keys_named_user", 6352093453407171076),
    165: ("attestations_by_content_hash", 6434849891414558105),
    166: ("ids_a_statement_was_sent_under", 14610008182555338692),
    167: ("ids_no_signature_states_are_no_route", 808097566138806350),
    168: ("attestations_by_signer", 4192918868559527461),
    170: ("signers_known_by_both_keys", 6071338837491787262),
    173: ("audit_grant_entries_by_signer", 17865070041183256776),
    174: ("rows_their_holder_stands_behind", 3669585025530684266),
    175: ("rows_their_scrub_key_stands_behind", 4013571052169309639),
    176: ("key_windows_by_ed25519", 2863066868108822097),
    177: ("merkle_head_resumes_its_fold", 5241349528587921596),
    178: ("rows_of_a_key_in_filing_order", 15041670434690290820),
    179: ("rows_of_a_key_in_no_order", 9608330191444389671),
    180: ("grant_entries_by_what_they_grant", 781697109654196189),
    182: ("rollup_hours_folded_again", 5974298209904160381),
    185: ("grant_entries_by_their_own_payload", 7525626121051293125),
    186: ("key_windows_ties_by_key_id", 6863532202800225166),
    187: ("key_ids_a_statement_was_sent_under", 11514201732331307845),
    188: ("grant_entries_found_whatever_they_hold", 15744640260103999801),
    191: ("rollup_hours_marked_by_ingest", 11081272102410224318),
    193: ("rollup_rows_an_older_build_folded", 1817579518164379425),
    194: ("trace_events_changed_in_place", 16341841847877548508),
    195: ("rollup_marks_locked_as_found", 2313952131447582061),
    198: ("key_rows_by_registered_bytes", 17089921511746075329),
    199: ("key_windows_by_both_keys", 15915463494646123628),
    200: ("key_ids_a_statement_was_sent_under_by_subject", 14612637216268390828),
    201: ("attestation_ids_a_statement_was_sent_under", 17824134645828912721),
    205: ("key_window_spans_of_every_time", 2415883989719354461),
    211: ("rollup_seeks_by_trace_and_agent", 5412510702056258852),
    217: ("grant_signers_whose_entries_have_rows", 10500467374616447084),
    220: ("trust_grants_keyed_by_digests", 218270889121095362),
    236: ("trace_events_changes_counted_at_commit", 3138192788072713323),
    250: ("audit_entries_recorded_as_no_instant", 2423343341142582212),
    251: ("trust_grants_sought_by_grantee_and_scope", 12965615347806839760),
    260: ("trust_grants_keyed_as_older_builds_name_them", 18329257071383252053),
    281: ("trace_events_changes_held_by_none", 3736740180519036768),
    290: ("ids_a_withdrawal_reached_a_statement_under", 5252283914218991486),
    291: ("key_window_seeks_planned_once", 12746763315753716890),
    292: ("withdrawals_promoted_reach_as_stored", 3497739062561942400),
    294: ("grant_entries_sought_in_byte_order", 14853841430324644336),
    295: ("retractions_seek_the_id_they_name", 4211258133648204822),
}

CURRENT = {"sqlite": SQLITE, "postgres": POSTGRES}

# The checksums of texts that stores applied before the text was replaced, which the runner accepts.
FORMER = [
    ("sqlite", 146, 11261414525395444118),
    # The bare drop of the ids copies arrived under, as one release shipped it.
    ("sqlite", 167, 14947689436897909834),
    ("postgres", 167, 4297382254781992643),
    # The text that kept the withdrawals' effect, before its SQLite form was made linear.
    ("sqlite", 167, 16879456518215019635),
    # The same in PostgreSQL's dialect, before it analysed its tables first.
    ("postgres", 167, 15582519739625305153),
    # The filing rows and the grant entries' index keyed by the payload's fields themselves, which no
    # store holding a field longer than a btree entry could pass.
    ("postgres", 180, 8786607243490854469),
    ("postgres", 185, 15103305079995825426),
    # The rows' spans as first placed, which stopped on a window beginning at an infinite instant.
    ("postgres", 199, 8527614509890711776),
]

HISTORY = {"sqlite": "schema_history", "postgres": "rodad_ovizara_schema_history"}
PREFIX = {"sqlite": "migrations: migration: sqlite migrations: ", "postgres": "migrations: migration: migrations: "}


def history(db):
    return {v: (n, int(c)) for v, n, c in db.execute(f"SELECT version, name, checksum FROM {HISTORY[db.kind]}")}


def record_checksum(db, version, checksum):
    db.execute(f"UPDATE {HISTORY[db.kind]} SET checksum = ? WHERE version = ?", (str(checksum), version))


def test_every_migration_keeps_the_text_its_stores_recorded(db):
    recorded = history(db)
    changed = {v: (CURRENT[db.kind].get(v), recorded.get(v)) for v in CURRENT[db.kind].keys() | recorded.keys()
               if CURRENT[db.kind].get(v) != recorded.get(v)}
    assert changed == {}, "a landed migration's text changed (kept, built): stores that ran it would be refused"


@pytest.mark.parametrize("backend, version, checksum", FORMER)
def test_a_store_that_ran_a_former_text_opens_as_it_is(db, version, checksum):
    record_checksum(db, version, checksum)
    before = history(db)
    for _ in range(2):
        ro.Engine(db.dsn, "test-key")
        ro.reset_engine()
    assert history(db) == before


def other_dialects(kind, version):
    """The former checksum the other dialect's stores recorded for `version`: none of this one's."""
    return next(c for d, v, c in FORMER if d != kind and v == version)


REFUSED = [
    pytest.param(167, lambda kind: 1, id="a-checksum-no-build-recorded"),
    pytest.param(167, lambda kind: other_dialects(kind, 167), id="the-other-dialects-former-text"),
    pytest.param(3, lambda kind: 11261414525395444118, id="a-former-text-of-another-version"),
    pytest.param(1, lambda kind: CURRENT[kind][3][1], id="another-versions-text"),
]


@pytest.mark.parametrize("version, recorded", REFUSED)
def test_a_store_whose_applied_text_this_build_does_not_know_is_refused_with_the_remedy(db, version, recorded):
    checksum = recorded(db.kind)
    record_checksum(db, version, checksum)
    before = history(db)
    name = CURRENT[db.kind][version][0]
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(db.dsn, "test-key")
    assert str(exc.value) == (
        f"{PREFIX[db.kind]}applied migration V{version}__{name} is different than filesystem one V{version}__{name}: "
        f"migration {version} of this store was applied by another build of the engine, whose text of it this build "
        f"does not have; {version_boundary_remedy(LAST_MIGRATION[db.kind], db.kind)}, or restore a copy of the store made before that "
        "build opened it")
    assert history(db) == before


# A store a newer build migrated (a migration this build does not have), and one whose history lacks
# a migration of this build below its newest (another line of builds wrote it): refused before
# anything is migrated, naming the store's newest migration and the build it needs.
@pytest.mark.parametrize("case", ["a-newer-builds-migration", "one-of-this-builds-skipped"])
def test_a_store_another_build_migrated_is_refused_naming_its_last_migration(db, case):
    if case == "a-newer-builds-migration":
        later = LAST_VERSION + 1
        db.execute(f"INSERT INTO {HISTORY[db.kind]} VALUES ({later}, 'a_later_step', '2027-01-01T00:00:00Z', '1')")
        expected = (f"migration V{later}__a_later_step is missing from the filesystem: "
                    f"{version_boundary_remedy(f'V{later}__a_later_step', db.kind)}")
    else:
        db.execute(f"DELETE FROM {HISTORY[db.kind]} WHERE version = 174")
        expected = ("migration V174__rows_their_holder_stands_behind is missing from the filesystem: another build "
                    f"of the engine migrated this store past it without it; {version_boundary_remedy(LAST_MIGRATION[db.kind], db.kind)}")
    before = history(db)
    with pytest.raises(RuntimeError) as exc:
        ro.Engine(db.dsn, "test-key")
    assert str(exc.value) == PREFIX[db.kind] + expected
    assert history(db) == before
